// The binary interface of 7-Zip's own library (7z.so, shipped here as "7za.dll"), declared in our
// own words from what the library exports and how it behaves on this platform:
//
// - Interfaces are COM-style: a table of virtual functions whose first three slots are
//   QueryInterface, AddRef and Release. In this build the base has NO virtual destructor, so an
//   interface's own methods start at slot 3. Our interface structs therefore declare no virtual
//   destructor (a protected non-virtual one keeps them from being deleted through a base).
// - HRESULT is a 32-bit int; methods use the ordinary calling convention with `this` first.
// - Text crosses as BSTR: 4-byte wchar_t, malloc'ed by the library's own SysAllocString with a
//   byte length in front. Only the library's SysAllocString/SysFreeString/VariantClear may
//   allocate or free what crosses the boundary.
#pragma once

#include <cstdint>

// Functions that call methods of the library's objects through these declarations. The
// objects carry the library's own run-time type information, which UBSan's vptr check would
// take for calls on objects of a wrong type.
#define CVN_CALLS_LIBRARY_OBJECTS __attribute__((no_sanitize("vptr")))

namespace cvn::sevenzip::abi {

using HRESULT = std::int32_t;
using PROPID = std::uint32_t;
using VARTYPE = std::uint16_t;
using BSTR = wchar_t*;

static_assert(sizeof(wchar_t) == 4, "the library's text unit is a 4-byte wchar_t");

inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFalse = 1;
inline constexpr HRESULT kNotImpl = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT kClassNotAvailable = static_cast<HRESULT>(0x80040111u);
// Operating-system errors come back from the library as this prefix | errno.
inline constexpr std::uint32_t kErrnoFacility = 0x88000000u;

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

// 7-Zip's interface ids: {23170F69-40C1-278A-0000-00gg00ss0000}.
constexpr Guid SevenZipIid(std::uint8_t group, std::uint8_t sub) {
  return Guid{0x23170F69, 0x40C1, 0x278A, {0x00, 0x00, 0x00, group, 0x00, sub, 0x00, 0x00}};
}

inline constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIidSequentialInStream = SevenZipIid(0x03, 0x01);
inline constexpr Guid kIidSequentialOutStream = SevenZipIid(0x03, 0x02);
inline constexpr Guid kIidInStream = SevenZipIid(0x03, 0x03);
inline constexpr Guid kIidProgress = SevenZipIid(0x00, 0x05);
inline constexpr Guid kIidCryptoGetTextPassword = SevenZipIid(0x05, 0x10);
inline constexpr Guid kIidSetProperties = SevenZipIid(0x06, 0x03);
inline constexpr Guid kIidArchiveOpenCallback = SevenZipIid(0x06, 0x10);
inline constexpr Guid kIidArchiveExtractCallback = SevenZipIid(0x06, 0x20);
inline constexpr Guid kIidInArchive = SevenZipIid(0x06, 0x60);
// Class id of the 7z format's handler.
inline constexpr Guid kClsid7z{0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x07, 0x00, 0x00}};

// Variant types used here.
inline constexpr VARTYPE kVtEmpty = 0;
inline constexpr VARTYPE kVtBool = 11;
inline constexpr VARTYPE kVtUi4 = 19;
inline constexpr VARTYPE kVtUi8 = 21;
inline constexpr VARTYPE kVtBstr = 8;
inline constexpr VARTYPE kVtFiletime = 64;

struct FileTime {
  std::uint32_t low;
  std::uint32_t high;
};

struct PropVariant {
  VARTYPE vt = kVtEmpty;
  std::uint16_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint16_t reserved3 = 0;
  union {
    std::int16_t boolVal;  // VARIANT_TRUE is -1
    std::uint32_t ulVal;
    std::uint64_t uhVal;
    BSTR bstrVal;
    FileTime filetime;
  };
};
static_assert(sizeof(PropVariant) == 16);

// Item and archive property ids.
inline constexpr PROPID kpidPath = 3;
inline constexpr PROPID kpidIsDir = 6;
inline constexpr PROPID kpidSize = 7;
inline constexpr PROPID kpidAttrib = 9;
inline constexpr PROPID kpidMTime = 12;
inline constexpr PROPID kpidEncrypted = 15;
inline constexpr PROPID kpidIsAnti = 21;
inline constexpr PROPID kpidErrorFlags = 71;

// Archive error flags (kpidErrorFlags).
inline constexpr std::uint32_t kErrorIsNotArc = 1u << 0;
inline constexpr std::uint32_t kErrorHeaders = 1u << 1;
inline constexpr std::uint32_t kErrorEncryptedHeaders = 1u << 2;
inline constexpr std::uint32_t kErrorUnavailableStart = 1u << 3;
inline constexpr std::uint32_t kErrorUnconfirmedStart = 1u << 4;
inline constexpr std::uint32_t kErrorUnexpectedEnd = 1u << 5;
inline constexpr std::uint32_t kErrorDataAfterEnd = 1u << 6;
inline constexpr std::uint32_t kErrorUnsupportedMethod = 1u << 7;
inline constexpr std::uint32_t kErrorUnsupportedFeature = 1u << 8;
inline constexpr std::uint32_t kErrorData = 1u << 9;
inline constexpr std::uint32_t kErrorCrc = 1u << 10;

// Extraction: the ask mode and the per-entry operation results.
inline constexpr std::int32_t kAskExtract = 0;
enum OperationResult : std::int32_t {
  kResultOk = 0,
  kResultUnsupportedMethod = 1,
  kResultDataError = 2,
  kResultCrcError = 3,
  kResultUnavailable = 4,
  kResultUnexpectedEnd = 5,
  kResultDataAfterEnd = 6,
  kResultIsNotArc = 7,
  kResultHeadersError = 8,
  kResultWrongPassword = 9,
};

// Attribute bits (kpidAttrib): Windows attributes, with the Unix mode in the upper half when
// kAttribUnixExtension is set.
inline constexpr std::uint32_t kAttribDirectory = 0x10;
inline constexpr std::uint32_t kAttribUnixExtension = 0x8000;

// ---- Interfaces -------------------------------------------------------------------------------

struct IUnknown {
  virtual HRESULT QueryInterface(const Guid* iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct ISequentialInStream : IUnknown {
  virtual HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) = 0;

 protected:
  ~ISequentialInStream() = default;
};

struct IInStream : ISequentialInStream {
  // origin: 0 from the start, 1 from the current position, 2 from the end.
  virtual HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) = 0;

 protected:
  ~IInStream() = default;
};

struct ISequentialOutStream : IUnknown {
  virtual HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) = 0;

 protected:
  ~ISequentialOutStream() = default;
};

struct IProgress : IUnknown {
  virtual HRESULT SetTotal(std::uint64_t total) = 0;
  virtual HRESULT SetCompleted(const std::uint64_t* completed) = 0;

 protected:
  ~IProgress() = default;
};

struct IArchiveOpenCallback : IUnknown {
  virtual HRESULT SetTotal(const std::uint64_t* files, const std::uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const std::uint64_t* files, const std::uint64_t* bytes) = 0;

 protected:
  ~IArchiveOpenCallback() = default;
};

struct IArchiveExtractCallback : IProgress {
  // outStream stays null for entries that need no data written (folders, skipped entries).
  virtual HRESULT GetStream(std::uint32_t index, ISequentialOutStream** outStream, std::int32_t askExtractMode) = 0;
  virtual HRESULT PrepareOperation(std::int32_t askExtractMode) = 0;
  virtual HRESULT SetOperationResult(std::int32_t result) = 0;

 protected:
  ~IArchiveExtractCallback() = default;
};

struct ICryptoGetTextPassword : IUnknown {
  virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;

 protected:
  ~ICryptoGetTextPassword() = default;
};

struct ISetProperties : IUnknown {
  virtual HRESULT SetProperties(const wchar_t* const* names, const PropVariant* values, std::uint32_t count) = 0;

 protected:
  ~ISetProperties() = default;
};

struct IInArchive : IUnknown {
  virtual HRESULT Open(IInStream* stream, const std::uint64_t* maxCheckStartPosition,
                       IArchiveOpenCallback* openCallback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(std::uint32_t* count) = 0;
  virtual HRESULT GetProperty(std::uint32_t index, PROPID propId, PropVariant* value) = 0;
  // indices null with count 0xFFFFFFFF: every entry. testMode 0 writes.
  virtual HRESULT Extract(const std::uint32_t* indices, std::uint32_t count, std::int32_t testMode,
                          IArchiveExtractCallback* callback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID propId, PropVariant* value) = 0;
  virtual HRESULT GetNumberOfProperties(std::uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(std::uint32_t index, BSTR* name, PROPID* propId, VARTYPE* type) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(std::uint32_t* count) = 0;
  virtual HRESULT GetArchivePropertyInfo(std::uint32_t index, BSTR* name, PROPID* propId, VARTYPE* type) = 0;

 protected:
  ~IInArchive() = default;
};

// Exported functions.
using CreateObjectFn = HRESULT (*)(const Guid* clsid, const Guid* iid, void** out);
using SysAllocStringFn = BSTR (*)(const wchar_t* text);
using SysFreeStringFn = void (*)(BSTR text);
using VariantClearFn = HRESULT (*)(PropVariant* value);

}  // namespace cvn::sevenzip::abi

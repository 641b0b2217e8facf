// The store over HTTP(S): the launcher's own transfers (net/RangeFetch.h, net/Transfer.h) with
// their connection options, limits and TLS, many ranges a request and up to four requests at
// once. The store's names are relative to the manifest's address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/update/Source.h"

namespace cvn::update {

class HttpSource final : public Source {
 public:
  // `base`: the store's address up to and with its last "/". `progress` is told the bytes of
  // ranges taken so far by this source, as they arrive.
  HttpSource(std::string base, const std::atomic<bool>* stop = nullptr,
             std::function<void(std::uint64_t)> progress = {});
  std::string Fetch(const std::string& name, const std::vector<Range>& ranges,
                    std::vector<std::string>& bodies) override;
  std::string FetchWhole(const std::string& name, std::uint64_t limit, std::string& body) override;

  // The batching that suits it: four requests' worth of ranges go into one Fetch.
  static Batching Batches();

 private:
  std::string base_;
  const std::atomic<bool>* stop_;
  std::function<void(std::uint64_t)> progress_;
  std::uint64_t done_ = 0;
};

// A manifest address cut into the store's base ("…/") and the manifest's store name; false when
// the address has no "/" or its last part is not a store name.
bool SplitManifestAddress(const std::string& address, std::string& base, std::string& name);

}  // namespace cvn::update

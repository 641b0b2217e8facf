#!/usr/bin/env bash
# Makes the seed archives of the archive fuzz target (fuzz/corpus/archive/) with 7-Zip's own
# tool. The seeds are committed; run this only to make them again.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/archive
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p tree/dir/sub tree/empty link
printf 'first file\n' >tree/a.txt
printf 'second file, a bit longer than the first\n' >tree/dir/sub/b.txt
printf '' >tree/dir/zero.txt
printf 'through the link\n' >link/inside.txt
printf 'climbs out\n' >zz.txt
mkdir -p zz && printf 'evil\n' >zz/evil.txt
printf 'set-id\n' >suid.txt && chmod 4755 suid.txt
ln -s a.txt tree/to-a

seven() { 7z "$@" >/dev/null; }
rm -f "$out"/*.7z
# Uncompressed headers, so mutated names and sizes reach the extraction.
(cd tree && seven a -mhc=off "$out/plain.7z" a.txt dir empty)
(cd tree && seven a -mhc=off -m0=Copy "$out/copy.7z" a.txt dir)
seven a -mhc=off "$out/through-link.7z" link
seven a -mhc=off "$out/setid.7z" suid.txt
(cd tree && seven a -mhc=off -snl "$out/stored-link.7z" to-a a.txt)
seven a -mhc=off -spf "$out/absolute.7z" "$work/zz.txt"
seven a -mhc=off -m0=Copy zz.7z zz
# "zz/" -> "../" in the header, checksums made right again.
python3 - zz.7z "$out/climbs-out.7z" <<'PY'
import struct, sys, zlib
data = bytearray(open(sys.argv[1], 'rb').read())
off, size = struct.unpack_from('<QQ', data, 12)
head = bytes(data[32 + off:32 + off + size]).replace('zz/'.encode('utf-16-le'), '../'.encode('utf-16-le'))
data[32 + off:32 + off + size] = head
struct.pack_into('<I', data, 28, zlib.crc32(head))
struct.pack_into('<I', data, 8, zlib.crc32(bytes(data[12:32])))
open(sys.argv[2], 'wb').write(data)
PY
# Links that are made and links that are refused; a link and a file below the same name ("vib"
# renamed "via" in the header); a differential package with anti-items.
mkdir -p links/lib links/bin links/via-dir
printf 'the library\n' >links/lib/libfoo.so.5.9.7
ln -s libfoo.so.5.9.7 links/lib/libfoo.so.5
ln -s libfoo.so.5 links/lib/libfoo.so
ln -s ../lib/libfoo.so.5.9.7 links/bin/run
ln -s lib links/via
ln -s via/libfoo.so.5 links/through
ln -s ../../x links/bin/esc
ln -s /etc/passwd links/abs
(cd links && seven a -mhc=off -snl "$out/links.7z" .)
mkdir -p both/via && printf 'payload\n' >both/via/payload.txt && ln -s lib both/vib
(cd both && seven a -mhc=off -m0=Copy -snl ../both.7z .)
python3 - both.7z "$out/link-and-folder.7z" <<'PY'
import struct, sys, zlib
data = bytearray(open(sys.argv[1], 'rb').read())
off, size = struct.unpack_from('<QQ', data, 12)
head = bytes(data[32 + off:32 + off + size]).replace('vib'.encode('utf-16-le'), 'via'.encode('utf-16-le'))
data[32 + off:32 + off + size] = head
struct.pack_into('<I', data, 28, zlib.crc32(head))
struct.pack_into('<I', data, 8, zlib.crc32(bytes(data[12:32])))
open(sys.argv[2], 'wb').write(data)
PY
mkdir -p v1/gone-dir && printf 'kept\n' >v1/kept.txt && printf 'gone\n' >v1/gone-dir/gone.txt
(cd v1 && seven a ../base.7z . && rm -r gone-dir && seven u ../base.7z -u- '-up0q3r2x2y2z0w2!'"$out/anti.7z" -mhc=off .)
# Compressed headers and a solid block, as packages are usually made.
(cd tree && seven a "$out/solid.7z" a.txt dir)
ls -l "$out"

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
# Compressed headers and a solid block, as packages are usually made.
(cd tree && seven a "$out/solid.7z" a.txt dir)
ls -l "$out"

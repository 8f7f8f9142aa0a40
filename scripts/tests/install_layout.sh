#!/usr/bin/env bash
# cmake --install puts the two programs and the WebP demultiplexing library
# side by side under the prefix it is given.
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kalvero-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in kalvero-server kalvero_pxe libwebpdemux.so.2; do
  if [[ ! -f $prefix/bin/$file || -L $prefix/bin/$file ]]; then
    echo "missing or not a plain file: bin/$file" >&2
    ls -l "$prefix/bin" >&2 || true
    exit 1
  fi
done
[[ -x $prefix/bin/kalvero-server && -x $prefix/bin/kalvero_pxe ]]
# The programs run from there.
"$prefix/bin/kalvero-server" --help >/dev/null
# The library is the real shared object, not a link or a stub.
head -c 4 "$prefix/bin/libwebpdemux.so.2" | od -An -c | grep -q 'E   L   F'
if ldd "$prefix/bin/kalvero-server" | grep -q webp; then
  echo "kalvero-server must not link the WebP library" >&2
  exit 1
fi

#!/bin/sh
# Checks the layering of key/ (key/README.md): each part includes only its own
# headers and those of the parts below it, in this order from the top:
#   request, operations, usb, link, protocol, then the base (key/*.h,
#   key/sync/ and the generated korvelin_config.h), which includes no part.
# No file of key/ includes the chief header key/viviro.h, nor anything of
# sim/, testing/, daemon/ or client/. Tests (*_test.cpp) may use any part.
# libusb's header, and key/usb/'s own libusb headers that bring it, are
# included only in key/usb/: the other parts, their tests included, know a key
# device as a LinkDevice alone.
#   check-layers.sh [SOURCE_DIR]
# Prints every include that goes against the order; status 1 if there is one.
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"

rank() {
  case $1 in
    key/viviro.h) echo 6 ;;  # the chief header for the daemon and tools, above every part
    key/request/*) echo 5 ;;
    key/operations/*) echo 4 ;;
    key/usb/*) echo 3 ;;
    key/link/*) echo 2 ;;
    key/protocol/*) echo 1 ;;
    *) echo 0 ;;
  esac
}

status=0
for file in $(find key -name '*.h' -o -name '*.cpp' | grep -v '_test\.cpp$' | sort); do
  own=$(rank "$file")
  for included in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
    case $included in
      key/viviro.h | sim/* | testing/* | daemon/* | client/* | python/*)
        echo "$file: includes $included" >&2
        status=1
        continue
        ;;
    esac
    if [ "$(rank "$included")" -gt "$own" ]; then
      echo "$file: includes $included, a part above its own" >&2
      status=1
    fi
  done
done
for file in $(find key -path key/usb -prune -o \( -name '*.h' -o -name '*.cpp' \) -print | sort); do
  if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*/)?libusb[^/>"]*\.h[>"]' "$file"; then
    echo "$file: includes a libusb header outside key/usb/" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "key/ layering holds"
exit "$status"

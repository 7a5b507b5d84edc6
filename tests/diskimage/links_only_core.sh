#!/bin/sh
# vorn loads no ICU, SQLite, libxml2 or JSON library, and carries none of them inside either.
vorn="$1"
command -v readelf >/dev/null && command -v nm >/dev/null || { echo "needs readelf and nm"; exit 77; }
needed=$(readelf -d "$vorn" | grep NEEDED)
echo "$needed"
if echo "$needed" | grep -Ei 'icu|sqlite|xml2|json'; then
  echo "vorn loads a library it must not"
  exit 1
fi
symbols=$(nm -C "$vorn" | grep -E ' (u_[a-zA-Z]+_[0-9]+|sqlite3_[a-z_]+|xml[A-Z][a-zA-Z]+)$| nlohmann::' | head -5)
if [ -n "$symbols" ]; then
  echo "vorn carries code of a library it must not:"
  echo "$symbols"
  exit 1
fi

#!/bin/sh
# Installs the build into a temporary prefix and checks what it ships beside the program: the
# udev rule, and the manual page, which groff sets without a warning and which says, as a
# terminal shows it, what the installed program prints for "-X 0 -h" (its whole usage).
#   check_package.sh CMAKE BUILD_FOLDER
set -eu
cmake=$1 build=$2
command -v groff >/dev/null || { echo "groff sets the manual page: install groff-base" >&2; exit 1; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for file in lib/udev/rules.d/70-quillfern.rules share/man/man1/updater.1; do
  [ -f "$prefix/$file" ] || { echo "no $file installed" >&2; exit 1; }
done

page=$prefix/share/man/man1/updater.1
groff -ww -z -man "$page" 2>"$prefix/warnings"
[ ! -s "$prefix/warnings" ] || { cat "$prefix/warnings" >&2; echo "groff warns of the page" >&2; exit 1; }

# Line ends without their trailing blanks, and no blank lines at either end.
trimmed() {
  awk '{ sub(/[ \t]+$/, ""); line[NR] = $0 }
       END { first = 1; while (first <= NR && line[first] == "") first++
             last = NR; while (last >= first && line[last] == "") last--
             for (i = first; i <= last; i++) print line[i] }'
}
# The page's description as a terminal shows it: the lines after its heading, up to the footer,
# without the section's indent.
groff -man -Tascii -P-cbou "$page" | sed -n '/^DESCRIPTION$/,$p' | sed '1d;$d' | sed 's/^       //' |
  trimmed >"$prefix/page.txt"
"$prefix/bin/updater" -X 0 -h 2>&1 >/dev/null | trimmed >"$prefix/usage.txt"
diff -u "$prefix/usage.txt" "$prefix/page.txt" >&2 ||
  { echo "the manual page (+) differs from the program's usage (-)" >&2; exit 1; }

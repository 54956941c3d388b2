#!/bin/sh
# Checks the manual pages built in DIR (the build directory of man/, see
# man/CMakeLists.txt):
#   - every page renders with "man --warnings -l" at 80 columns in the
#     C.UTF-8 locale without a word on the standard error stream (a link page
#     shows its target, so it is not rendered again);
#   - every link page is one ".so manN/page.N" line naming a page that exists;
#   - no name is claimed by two pages;
#   - every function declared in the headers given (the installed ones) is
#     the name of a page of section 3 or of one of its link pages.
# A function declaration is a statement outside comments and preprocessor
# lines that begins with an export macro (a word ending in "_API") and is no
# "extern" variable; its name is the identifier before the first "(".
#
# usage: check_pages.sh DIR HEADER...
set -u

[ $# -ge 1 ] || { echo "usage: $0 DIR HEADER..." >&2; exit 2; }
dir=$1
shift
manifest=$dir/names.txt
[ -r "$manifest" ] || { echo "no $manifest: configure the build first" >&2; exit 2; }
command -v man >/dev/null 2>&1 || { echo "man is not installed (Debian package man-db)" >&2; exit 1; }

export MANWIDTH=80 LC_ALL=C.UTF-8
unset MANPAGER PAGER MANOPT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

# render FILE: man from the build directory, where ".so man3/x.3" resolves.
render() {
    if ! (cd "$dir" && man --warnings -l "$1" >"$tmp/out" 2>"$tmp/err"); then
        fail "man -l $1 failed"
    fi
    if [ -s "$tmp/err" ]; then
        fail "man -l $1 warns:"
        sed 's/^/    /' "$tmp/err" >&2
    fi
    if [ ! -s "$tmp/out" ]; then
        fail "man -l $1 shows nothing"
    fi
}

# Duplicate names.
awk '{ print $1, $3 }' "$manifest" | sort | uniq -d | while read -r section name; do
    echo "$name($section)"
done >"$tmp/dups"
if [ -s "$tmp/dups" ]; then
    fail "names claimed by more than one page: $(tr '\n' ' ' <"$tmp/dups")"
fi

pages=0
links=0
while read -r section page name; do
    mandir=man$(printf '%s' "$section" | cut -c1)
    if [ "$name" = "$page" ]; then
        file=$mandir/$page.$section
        pages=$((pages + 1))
        if [ ! -f "$dir/$file" ]; then
            fail "$file was not built"
            continue
        fi
        render "$file"
    else
        file=$mandir/$name.$section
        links=$((links + 1))
        if [ ! -f "$dir/$file" ]; then
            fail "link page $file is missing"
            continue
        fi
        target=$(sed -n '1s/^\.so  *//p' "$dir/$file")
        if [ "$(wc -l <"$dir/$file")" -ne 1 ] || [ -z "$target" ]; then
            fail "link page $file is not one .so line"
            continue
        fi
        if [ "$target" != "$mandir/$page.$section" ] || [ ! -f "$dir/$target" ]; then
            fail "link page $file points at $target, which is not an existing page"
        fi
    fi
done <"$manifest"

# Functions of the headers without a page.
awk '$1 ~ /^3/ { print $3 }' "$manifest" | sort -u >"$tmp/names"
functions=0
for header in "$@"; do
    if [ ! -r "$header" ]; then
        fail "header $header cannot be read"
        continue
    fi
    perl -0777 -ne '
        s{\\\n}{}g;                 # continued lines
        s{/\*.*?\*/}{ }gs;          # comments
        s{//[^\n]*}{}g;
        s{^[ \t]*#[^\n]*}{}gm;      # preprocessor lines
        for my $st (split /[;{}]/) {
            next unless $st =~ /^\s*\w+_API\s/;
            next if $st =~ /^\s*\w+_API\s+extern\s/;
            print "$1\n" if $st =~ /(\w+)\s*\(/;
        }' "$header" >"$tmp/functions" || fail "cannot read the declarations of $header"
    while read -r f; do
        functions=$((functions + 1))
        grep -qx -- "$f" "$tmp/names" || fail "$f (declared in $(basename "$header")) is in no manual page"
    done <"$tmp/functions"
done

echo "$pages pages, $links link pages, $functions functions of $# headers checked; $failures failures"
[ "$failures" -eq 0 ]

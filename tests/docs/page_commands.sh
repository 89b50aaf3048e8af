# shellcheck shell=bash
# Reads the commands a page of docs/ shows, so that the docs tests run what the page says and fail when
# the page changes under them. Sourced by the docs tests; the caller defines fail().

# The page with every line that ends in a backslash joined to the next (leading spaces of the next dropped).
joined_page() {
  sed -e ':a' -e '/\\$/{N;s/\\\n *//;ba' -e '}' "$1"
}

# The one command of PAGE (continuation lines joined) that starts with PREFIX, without a trailing comment.
page_command() {
  local page=$1 prefix=$2 found
  found=$(joined_page "$page" | awk -v p="$prefix" 'index($0, p) == 1')
  [ -n "$found" ] || fail "$(basename "$page") shows no command starting with '$prefix'"
  [ "$(wc -l <<<"$found")" -eq 1 ] || fail "$(basename "$page") shows several commands starting with '$prefix'"
  sed -e 's/  *# .*$//' <<<"$found"
}

# Every command of PAGE that starts with PREFIX, one per line.
page_commands() {
  local page=$1 prefix=$2 found
  found=$(joined_page "$page" | awk -v p="$prefix" 'index($0, p) == 1')
  [ -n "$found" ] || fail "$(basename "$page") shows no command starting with '$prefix'"
  printf '%s\n' "$found"
}

# The text of the first sh code block after the heading line HEADING.
page_block() {
  local page=$1 heading=$2 found
  found=$(awk -v h="$heading" '$0 == h { seen = 1; next }
    seen && !inside && $0 == "```sh" { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$page")
  [ -n "$found" ] || fail "$(basename "$page") has no sh block under '$heading'"
  printf '%s\n' "$found"
}

# The inline command of PAGE (in backticks) that starts with PREFIX.
page_inline() {
  local page=$1 prefix=$2 found
  # shellcheck disable=SC2016
  found=$(grep -o '`[^`]*`' "$page" | tr -d '`' | awk -v p="$prefix" 'index($0, p) == 1' | sort -u)
  [ -n "$found" ] || fail "$(basename "$page") shows no inline command starting with '$prefix'"
  [ "$(wc -l <<<"$found")" -eq 1 ] || fail "$(basename "$page") shows several inline commands starting with '$prefix'"
  printf '%s\n' "$found"
}

# Polls CHECK (a command) until it succeeds; fails with WHAT after SECONDS.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

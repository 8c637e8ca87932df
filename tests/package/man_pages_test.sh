#!/usr/bin/env bash
# The Chinese manual pages say what the English ones say: for each page the
# same sections, the same tagged paragraphs (options, commands, exit codes,
# files) and the same long options, so a translation left behind by a new
# option or command shows here.
#   man_pages_test.sh PACKAGING_DIR
set -uo pipefail
dir=$1
status=0
options() { grep -oE '\\-\\-[a-z0-9]([a-z0-9]|\\-)*' "$1" | sed 's/\\-/-/g' | sort -u; }
count() { grep -c "^\\.$1\\b" "$2"; }
for english in "$dir"/*.1; do
  page=$(basename "$english")
  chinese=$dir/zh_CN/$page
  if [ ! -f "$chinese" ]; then
    echo "FAIL: $page has no Chinese page zh_CN/$page"
    status=1
    continue
  fi
  for macro in SH TP; do
    if [ "$(count $macro "$english")" -ne "$(count $macro "$chinese")" ]; then
      echo "FAIL: $page: $(count $macro "$english") .$macro in English, $(count $macro "$chinese") in Chinese"
      status=1
    fi
  done
  if ! diff <(options "$english") <(options "$chinese") > /dev/null; then
    echo "FAIL: $page: the long options differ (< English, > Chinese):"
    diff <(options "$english") <(options "$chinese")
    status=1
  fi
  [ "$(sed -n 1p "$english" | cut -d' ' -f1-6)" = "$(sed -n 1p "$chinese" | cut -d' ' -f1-6)" ] || {
    echo "FAIL: $page: the .TH lines differ in name, section, date or version"
    status=1
  }
  [ $status -ne 0 ] || echo "ok: $page: $(count SH "$english") sections, $(count TP "$english") tagged paragraphs, $(options "$english" | wc -l) long options in both"
done
for chinese in "$dir"/zh_CN/*.1; do
  [ -f "$dir/$(basename "$chinese")" ] || { echo "FAIL: zh_CN/$(basename "$chinese") has no English page"; status=1; }
done
exit $status

# A flash pair of FlashImage read by a parser nobody here wrote: Debian's
# UEFIExtract (package uefitool-cli), in its report mode. Sourced by the
# flash checks, not run:
#
#   read_outside DIR BUILD WORK LOADER.efi PAYLOAD.efi [DRIVER.efi]
#
# reads DIR/OVMF_CODE.fd and DIR/OVMF_VARS.fd, written from the BUILD (4m
# or secure) pair of Debian's OVMF with those images (each file's
# user-interface name its image's base name, the loader's
# "CorvaneLoader"), in copies under WORK, and checks
#   - the code image: UEFIExtract says what it says of the original (nothing);
#     its DXE volume holds the application files B08B403D-827F-4500-861C-17E200548B63
#     "CorvaneLoader" and FBB3F083-5787-45AF-BADC-664854100F20 PAYLOAD-NAME,
#     (and with DRIVER.efi the DXE driver 6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36),
#     each a PE32 section whose size and CRC32 are those of its image with
#     the section header, and a UI section; every other line of the report (type,
#     size, CRC32, name) is the original's, but for the compressed file
#     that holds the DXE volume, the volume itself and its free space;
#   - the variable image: the last two variables of the store are valid
#     ("Auth") Boot#### and BootOrder of the global GUID, with nothing
#     between them (no padding, no invalid entry) and only free space after.
# Each check calls the caller's pass or fail with a sentence.

[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  source "$(dirname "$0")/../../Tools/Steps/lib.sh"
  answer_help "$@"
  usage_error "sourced by the flash checks, not run"
fi

readonly OUTSIDE_FILES="B08B403D-827F-4500-861C-17E200548B63 FBB3F083-5787-45AF-BADC-664854100F20 6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36"

# outside_report IMAGE: UEFIExtract's report of IMAGE (IMAGE.report.txt)
# and its messages (IMAGE.messages); its exit status.
outside_report() {
  rm -f "$1.report.txt"
  UEFIExtract "$1" report >"$1.messages" 2>&1
}

# outside_crc32 FILE: the CRC-32 of the section header of a PE32 section
# holding FILE, then FILE (gzip's trailer holds it).
outside_crc32() {
  local size=$(( $(stat -c %s "$1") + 4 ))
  { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x10' $((size & 255)) $(((size >> 8) & 255)) $((size >> 16)))"; cat "$1"; } |
    gzip -c | tail -c8 | head -c4 | od -An -tx4 | tr -d ' \n' | tr a-f A-F
}

# The report's lines as compared: the lines that must change (the image,
# the main volume, its compressed file and section, the section and the
# DXE volume it holds, the main volume's free space) as type, subtype and
# name alone; the DXE volume's free space left out (a full volume has
# none), and so are the files of OUTSIDE_FILES with their sections.
outside_compared() {
  awk -F'|' -v files="$OUTSIDE_FILES" '
    function trim(s) { gsub(/^ +| +$/, "", s); return s }
    NR > 1 { n++; line[n] = $0; type[n] = trim($1); subtype[n] = trim($2); name[n] = trim($6)
             match($6, /^ *-*/); depth[n] = RLENGTH - 1 }
    END {
      for (i = 1; i <= n; i++) {
        split(name[i], words, " ")
        if (type[i] == "File" && index(files, words[2]) > 0) {
          for (j = i + 1; j <= n && depth[j] > depth[i]; j++) {}
          i = j - 1
          continue
        }
        if (type[i] == "Volume" && name[i] ~ /7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1/) dxe = depth[i]
        else if (dxe && depth[i] <= dxe) dxe = 0
        if (dxe && type[i] == "Free space" && depth[i] == dxe + 1) continue
        loose = i <= 4 || name[i] ~ /7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1/ || name[i + 1] ~ /7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1/ ||
                (type[i] == "Free space" && depth[i] == 2)
        print loose ? "changed: " type[i] " | " subtype[i] " | " name[i] : line[i]
      }
    }' "$1"
}

read_outside() {
  local dir=$1 build=$2 work=$3 loader=$4 payload=$5 driver=${6:-} code vars
  case "$build" in
    4m) code=/usr/share/OVMF/OVMF_CODE_4M.fd vars=/usr/share/OVMF/OVMF_VARS_4M.fd ;;
    *) code=/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd vars=/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd ;;
  esac
  if ! command -v UEFIExtract >/dev/null 2>&1; then
    fail "UEFIExtract is not installed (Debian package uefitool-cli; Tools/install-deps.sh installs it)"
    return
  fi
  mkdir -p "$work"
  cp "$code" "$work/original-code.fd"
  cp "$vars" "$work/original-vars.fd"
  cp "$dir/OVMF_CODE.fd" "$work/code.fd"
  cp "$dir/OVMF_VARS.fd" "$work/vars.fd"
  local image
  for image in original-code original-vars code vars; do
    outside_report "$work/$image.fd" || { fail "UEFIExtract ended with $? on $work/$image.fd: $(cat "$work/$image.fd.messages")"; return; }
  done

  # The code image.
  local report=$work/code.fd.report.txt
  cmp -s "$work/code.fd.messages" "$work/original-code.fd.messages" &&
    pass "UEFIExtract parses the code image as it parses the original ($(wc -l <"$report") items)" ||
    fail "UEFIExtract says of the code image: $(tr '\n' '|' <"$work/code.fd.messages")"
  local file guid subtype efi ui expected
  for file in "B08B403D-827F-4500-861C-17E200548B63 Application $loader" \
              "FBB3F083-5787-45AF-BADC-664854100F20 Application $payload" \
              "6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36 DXE_driver $driver"; do
    read -r guid subtype efi <<<"$file"
    [ -n "${efi:-}" ] || continue
    subtype=${subtype/_/ }
    ui=$(basename "$efi")
    ui=${ui%.*}
    [ "$guid" != B08B403D-827F-4500-861C-17E200548B63 ] || ui=CorvaneLoader
    # The file's line and the two lines after it, its sections.
    local lines
    lines=$(grep -A2 -E "^ File +\| ${subtype} +\| +N/A +\| [0-9A-F]{8} \| [0-9A-F]{8} \| ------ $guid \| $ui\$" "$report" || true)
    expected=$(printf '%08X | %s' $(( $(stat -c %s "$efi") + 4 )) "$(outside_crc32 "$efi")")
    grep -qE "^ Section +\| PE32 image +\| +N/A +\| $expected \| ------- PE32 image section\$" <<<"$lines" &&
      grep -qE "^ Section +\| UI  " <<<"$lines" &&
      pass "UEFIExtract lists $subtype file $guid \"$ui\" in the DXE volume, its PE32 section $(basename "$efi") byte for byte (size and CRC32)" ||
      fail "UEFIExtract lists no $subtype file $guid \"$ui\" holding $(basename "$efi") (size | CRC32 $expected): $(tr '\n' '|' <<<"$lines")"
  done
  if diff <(outside_compared "$work/original-code.fd.report.txt") <(outside_compared "$report") >"$work/code.diff"; then
    pass "every other line of UEFIExtract's report is the original's (type, size, CRC32, name)"
  else
    fail "UEFIExtract's report differs from the original's beyond the new files: $(head -6 "$work/code.diff" | tr '\n' '|')"
  fi

  # The variable image.
  report=$work/vars.fd.report.txt
  cmp -s "$work/vars.fd.messages" "$work/original-vars.fd.messages" &&
    pass "UEFIExtract parses the variable image as it parses the original" ||
    fail "UEFIExtract says of the variable image: $(tr '\n' '|' <"$work/vars.fd.messages")"
  local tail
  # The store's last three entries.
  tail=$(awk -F'|' '$6 ~ /^ --- / { print }' "$report" | tail -n 3 | sed -e 's/ *| */|/g' -e 's/^ //')
  if grep -qxE "VSS entry\|Auth\|[0-9A-F]{8}\|[0-9A-F]{8}\|[0-9A-F]{8}\|--- 8BE4DF61-93CA-11D2-AA0D-00E098032B8C\|Boot[0-9A-F]{4}" <<<"$(sed -n 1p <<<"$tail")" &&
     grep -qxE "VSS entry\|Auth\|[0-9A-F]{8}\|[0-9A-F]{8}\|[0-9A-F]{8}\|--- 8BE4DF61-93CA-11D2-AA0D-00E098032B8C\|BootOrder" <<<"$(sed -n 2p <<<"$tail")" &&
     grep -qE "^Free space\|" <<<"$(sed -n 3p <<<"$tail")"; then
    pass "UEFIExtract reads $(sed -n '1s/.*|//p' <<<"$tail") and BootOrder as the store's last two variables, valid, nothing between them"
  else
    fail "UEFIExtract does not read a valid Boot#### then BootOrder, then free space, at the store's end: $(tr '\n' '#' <<<"$tail")"
  fi
}

#!/usr/bin/env bash
# What users see: pictures of six kinds (large and small photographs,
# gradients, palette pictures, screenshots with text, transparent icons),
# each fitted into 800x600 by vorpix-sixel (as specified, and with -modern),
# img2sixel, chafa and ImageMagick in a 100x40 pseudo-terminal; each one's
# sixel data decoded back (unpainted pixels on white) and scored against the
# picture resized in linear light with Lanczos on white, at the size that
# program chose: PSNR, SSIM and mean CIEDE2000, with bytes and seconds.
# Prints a table of medians per kind and program, and leaves side-by-side
# crops to look at in the output folder.
#
#   bench/quality.sh [PROGRAM] [CORPUS] [OUT]
# Needs the corpus of bench/gather-pictures.sh, build/bench/score (cmake
# --build build --target score), img2sixel (libsixel-bin), chafa,
# ImageMagick and python3.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$top/build/vorpix-sixel}")
corpus=${2:-/tmp/vorpix-corpus}
out=${3:-/tmp/vorpix-quality}
score=$top/build/bench/score
for tool in img2sixel chafa convert montage script python3 "$score"; do
    command -v "$tool" >/dev/null || {
        echo "quality: $tool is missing" >&2
        exit 1
    }
done
rm -rf "$out"
mkdir -p "$out/set" "$out/capture" "$out/shown" "$out/reference"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The set: the corpus's pictures, and a few made here where Debian ships no
# picture of the kind (screenshots, gradients, an icon).
add() { cp "$2" "$out/set/$1--$(basename "$2")"; }
for f in kleiber-6028x3391.jpg fossa-4096x2304.jpg infinite-sea-4096x4096.jpg warty-4096x2304.png; do
    add large-photo "$corpus/photo/$f"
done
add small-photo "$corpus/jpeg/testorig.jpg"
add small-photo "$corpus/jpeg/testimgint.jpg"
convert "$corpus/photo/kleiber-6028x3391.jpg" -resize 480x270 "$out/set/small-photo--kleiber-480.jpg"
convert "$corpus/photo/fossa-4096x2304.jpg" -resize 640x360 "$out/set/small-photo--fossa-640.jpg"
convert -size 1920x1080 gradient:'#1e3c72-#f0a000' "$out/set/gradient--linear.png"
convert -size 1600x1200 radial-gradient:white-'#102040' "$out/set/gradient--radial.png"
convert -size 1280x720 gradient:'#000000-#ffffff' -rotate 90 "$out/set/gradient--grey.png"
for f in porsche.gif welcome2.gif treescap.gif; do add palette "$corpus/gif/$f"; done
add palette "$corpus/png/pngsuite/basn3p08.png"
screenshot() { # name, background, text colours...
    local name=$1 bg=$2
    shift 2
    local args=() y=30 i=0
    for line in "int main(int argc, char** argv) {" "    // Shows pictures in text terminals" \
        "    for (int i = 1; i < argc; i++) draw(argv[i]);" "    return 0;" "}" \
        "The quick brown fox jumps over the lazy dog 0123456789" \
        "static const char* names[] = {\"sixel\", \"png\", \"jpeg\"};"; do
        for rep in 1 2 3; do
            local colours=("$@")
            args+=(-fill "${colours[$((i % ${#colours[@]}))]}" -annotate "+20+$y" "$line")
            y=$((y + 26))
            i=$((i + 1))
        done
    done
    convert -size 1600x600 "xc:$bg" -font DejaVu-Sans-Mono -pointsize 20 "${args[@]}" \
        "$out/set/screenshot--$name.png"
}
screenshot editor-dark '#282c34' '#abb2bf' '#e06c75' '#98c379' '#61afef' '#c678dd'
screenshot page-light '#ffffff' '#202020' '#1a0dab' '#606060'
add transparent "$corpus/png/pngsuite/basn6a08.png"
add transparent "$corpus/png/pngsuite/basn4a08.png"
for f in computer-512.png printer-512.png folder-symbolic-48.png; do add transparent "$corpus/icon/$f"; done
convert -size 256x256 xc:none -fill '#3070c0' -draw 'circle 128,128 128,20' -fill white \
    -draw 'circle 128,128 128,70' -fill '#e04040' -draw 'rectangle 100,100 156,156' \
    "$out/set/transparent--icon.png"

# The commands, each in a fresh 100x40 pseudo-terminal.
# The terminal tells its size in pixels too (8x16 cells), as xterm does, so
# that every program knows its cells.
in_pty() {
    python3 - "$1" <<'PY'
import fcntl, os, pty, struct, sys, termios
pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 800, 640))
    os.execv("/bin/sh", ["sh", "-c", sys.argv[1]])
out = b""
while True:
    try:
        data = os.read(fd, 1 << 16)
    except OSError:
        break
    if not data:
        break
    out += data
os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
PY
}
run() { # name picture: the capture and the seconds it took
    local name=$1 pic=$2 base
    base=$(basename "$pic")
    local capture=$out/capture/$name--$base.tty
    local session=$work/session
    # The box is the picture fitted into 800x600, as img2sixel is told: no
    # program enlarges, and -modern's enlarging does not come in.
    printf '0;1;0;0;0;0;0;0;0;0;%s\n1;1;0;0;%d;%d;0;0;0;0;\n4\n' "$pic" "$3" "$4" >"$session"
    case $name in
        vorpix) command="$program < $session > /dev/null" ;;
        vorpix-modern) command="XDG_CACHE_HOME=$work $program -modern -no-cache < $session > /dev/null" ;;
        img2sixel) command="img2sixel -l disable -w $3 -h $4 $pic" ;;
        chafa) command="chafa -f sixel --animate off -s 100x37 $pic" ;;
        imagemagick) command="convert '$pic[0]' -resize '800x600>' sixel:-" ;;
    esac
    local start end
    start=$(date +%s.%N)
    in_pty "$command" >"$capture"
    end=$(date +%s.%N)
    echo "$(echo "$end - $start" | bc)"
}

printf 'kind\tpicture\tprogram\tpsnr\tssim\tde2000\twidth\theight\tbytes\tseconds\n' >"$out/scores.tsv"
for pic in "$out"/set/*; do
    base=$(basename "$pic")
    kind=${base%%--*}
    read -r w h < <(identify -format '%w %h\n' "$pic[0]")
    # Fitted into 800x600 keeping the aspect ratio, never enlarged: what
    # img2sixel is told.
    fw=$w fh=$h
    if [ "$w" -gt 800 ] || [ "$h" -gt 600 ]; then
        if [ $((w * 600)) -ge $((h * 800)) ]; then fw=800 fh=$((h * 800 / w)); else fh=600 fw=$((w * 600 / h)); fi
    fi
    for name in vorpix vorpix-modern img2sixel chafa imagemagick; do
        seconds=$(run "$name" "$pic" "$fw" "$fh")
        capture=$out/capture/$name--$base.tty
        size=$(python3 - "$capture" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
m = re.findall(rb'"1;1;(\d+);(\d+)', data)
print(" ".join(x.decode() for x in m[-1]) if m else "0 0")
PY
)
        read -r sw sh <<<"$size"
        ref=$out/reference/$sw-$sh--$base.png
        if [ "$sw" -gt 0 ] && [ ! -f "$ref" ]; then
            convert "$pic[0]" -colorspace RGB -filter Lanczos -resize "${sw}x${sh}!" -colorspace sRGB \
                -background white -flatten "$ref"
        fi
        result="nan nan nan 0 0"
        [ "$sw" -gt 0 ] && result=$("$score" "$ref" "$capture" "$out/shown/$name--$base.png")
        read -r psnr ssim de dw dh <<<"$result"
        bytes=$(wc -c <"$capture")
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$base" "$name" "$psnr" "$ssim" \
            "$de" "$dw" "$dh" "$bytes" "$seconds" >>"$out/scores.tsv"
    done
    # Side by side, the top left 240x160 of what each program showed.
    crops=()
    for name in vorpix vorpix-modern img2sixel chafa imagemagick; do
        shown=$out/shown/$name--$base.png
        [ -f "$shown" ] && crops+=(-label "$name" "$shown[240x160+0+0]")
    done
    [ ${#crops[@]} -gt 0 ] && montage "${crops[@]}" -tile x1 -geometry +4+4 "$out/crops--${base%.*}.png"
done

python3 - "$out/scores.tsv" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
programs = ["vorpix", "vorpix-modern", "img2sixel", "chafa", "imagemagick"]
kinds = sorted({r["kind"] for r in rows})
def med(values):
    values = [float(v) for v in values if v != "nan"]
    return statistics.median(values) if values else float("nan")
print(f"{'kind (n)':18}" + "".join(f"{p:>27}" for p in programs))
for kind in kinds:
    n = len({r["picture"] for r in rows if r["kind"] == kind})
    line = f"{kind + f' ({n})':18}"
    for p in programs:
        rs = [r for r in rows if r["kind"] == kind and r["program"] == p]
        line += f"{med(r['psnr'] for r in rs):>10.1f} / {med(r['ssim'] for r in rs):.3f} / {med(r['de2000'] for r in rs):5.2f}"
    print(line)
print()
print("bytes (median ratio to chafa) and seconds (median):")
for p in programs:
    ratios = []
    for r in rows:
        if r["program"] != p: continue
        c = [x for x in rows if x["picture"] == r["picture"] and x["program"] == "chafa"][0]
        if int(c["bytes"]) > 0: ratios.append(int(r["bytes"]) / int(c["bytes"]))
    secs = [float(r["seconds"]) for r in rows if r["program"] == p]
    print(f"  {p:15} bytes {statistics.median(ratios):.2f}x chafa (max {max(ratios):.2f}x), seconds {statistics.median(secs):.3f}")
PY
echo "scores: $out/scores.tsv; crops: $out/crops--*.png"

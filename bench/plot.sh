#!/bin/sh
# plot.sh RESULTS PICTURES
# Draws the outputs scripts/bench.sh kept in RESULTS (layer.txt,
# holders.txt, place.txt) as SVG pictures in PICTURES, with gnuplot, for
# bench/README.md to show beside their tables. Each shows a ratio, the
# figure every target is given in, with its spread over the runs or
# batches and its target drawn:
#   cycles.svg   each in-process cycle of the layer / the same cycle on raw
#                POSIX calls (a bar each, the repetitions' spread as error
#                bars, the cycle's target as a mark)
#   holders.svg  one open+close / raw shm_open+close, against the number of
#                processes holding the region (the quartiles of the batches
#                as error bars), beside the region protocol's own calls /
#                raw, and the target
#   place.svg    a failed open, a create cycle and a last close, each / its
#                cost with one region in the place, against the live regions
#                in the place (quartiles of the batches), and the target
set -eu
results=$1
pictures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$pictures"
plain() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

# "ratio Create  layer/raw = 4.16 +- 0.05  (target <= 3.50: not met)" →
# "\"create cycle\" 4.16 0.05 3.50", in the benchmark's order.
plain "$results/layer.txt" | awk '
    BEGIN {
        label["Create"] = "create cycle"
        label["CreateBeside"] = "create beside a region"
        label["Open"] = "open beside a handle"
        label["Reopen"] = "second handle"
    }
    $1 == "ratio" && $6 == "+-" { t = $10; sub(/:$/, "", t); printf "\"%s\" %s %s %s\n", label[$2], $5, $7, t }' \
    >"$work/cycles.dat"
# "   1000  19.60 us  2.97 us  6.60  1.02  5.03  6.25  1.16  6.50 6.80" →
# "1000 6.60 6.50 6.80 5.03 6.25"
plain "$results/holders.txt" | awk 'NF == 12 && $1 ~ /^[0-9]+$/ && $3 == "us" && $5 == "us" {
    print $1, $6, $11, $12, $8, $9 }' >"$work/holders.dat"
# "  1000  13.20 (1.04)  112.00 (1.22)  49.20 (1.00)  2.90  q1 q3  q1 q3  q1 q3" →
# "1000 1.04 q1 q3 1.22 q1 q3 1.00 q1 q3"
plain "$results/place.txt" | awk 'NF == 14 && $1 ~ /^[0-9]+$/ {
    r[1] = $3; r[2] = $5; r[3] = $7; for (k = 1; k <= 3; k++) gsub(/[()]/, "", r[k])
    print $1, r[1], $9, $10, r[2], $11, $12, r[3], $13, $14 }' >"$work/place.dat"
for f in cycles holders place; do
    [ -s "$work/$f.dat" ] || { echo "no figures for $f in $results"; exit 1; }
done

gnuplot <<PLOT
set terminal svg size 720,400 dynamic font "sans,11" background "white"
set termoption noenhanced
set key below
set grid ytics

set output "$pictures/cycles.svg"
set title "Each cycle in one process: the layer's time / the same cycle on raw POSIX calls"
set style data histograms
set style histogram errorbars gap 2 lw 1
set style fill solid 0.6 border -1
set ylabel "times raw (median of the repetitions)"
set yrange [0:*]
set xtics noenhanced
plot "$work/cycles.dat" using 2:3:xtic(1) title "layer / raw, with the repetitions' spread", \
     "" using 4:(0) fillstyle empty border linecolor rgb "red" linewidth 2 title "its target (at most)"

set output "$pictures/holders.svg"
set title "One open+close of a region others hold / one raw shm_open+close"
set style data linespoints
set logscale x
set xlabel "processes holding the region"
set ylabel "times raw (median of the batches)"
set yrange [0:*]
plot "$work/holders.dat" using 1:2:3:4 with yerrorlines pointtype 7 title "the layer (quartiles of the batches)", \
     "" using 1:6 pointtype 5 title "the protocol's own calls with the layer's checks", \
     "" using 1:5 pointtype 4 title "the protocol's own calls alone", \
     4 with lines dashtype 2 linecolor rgb "red" title "target: 4 times raw"

set output "$pictures/place.svg"
set title "Each call with N live regions in the user's place / the same call with one"
set xlabel "live regions in the place"
set ylabel "times its cost at one region (median of the batches)"
plot "$work/place.dat" using 1:2:3:4 with yerrorlines pointtype 7 title "an open that finds nothing", \
     "" using 1:5:6:7 with yerrorlines pointtype 5 title "a create cycle", \
     "" using 1:8:9:10 with yerrorlines pointtype 9 title "a last close", \
     1.5 with lines dashtype 2 linecolor rgb "red" title "target: 1.5 times"
PLOT
echo "pictures: $pictures/cycles.svg $pictures/holders.svg $pictures/place.svg"

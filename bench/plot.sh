#!/bin/sh
# plot.sh RESULTS PICTURES
# Draws the curves of the outputs scripts/bench.sh kept in RESULTS
# (layer.txt, holders.txt, place.txt) as SVG pictures in PICTURES, with
# gnuplot, for bench/README.md to show beside its tables:
#   cycles.svg   each in-process cycle, the layer's beside raw POSIX's
#   holders.svg  one open+close against the number of processes holding
#                the region, the layer's and raw shm_open's
#   place.svg    a failed open, a create cycle and a last close against
#                the live regions in the place
set -eu
results=$1
pictures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$pictures"
plain() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

# "LayerOpenCycle_median  12301 ns ..." → "Open 12.3 14.4": each cycle's
# median, layer and raw, in microseconds.
plain "$results/layer.txt" | awk '
    /_median/ {
        name = $1; sub(/_median$/, "", name); sub(/Cycle$/, "", name)
        side = (name ~ /^Layer/) ? "layer" : "raw"; sub(/^(Layer|Raw)/, "", name)
        us[name, side] = $2 / 1000; if (!(name in seen)) { seen[name] = 1; order[++n] = name }
    }
    END { for (i = 1; i <= n; i++) { k = order[i]; raw = ((k, "raw") in us) ? us[k, "raw"] : "NaN"
                                     printf "%s %.2f %s\n", k, us[k, "layer"], raw } }' >"$work/cycles.dat"
# "   1000   19.60 us   2.97 us   6.60   1.02" → "1000 19.60 2.97"
plain "$results/holders.txt" | awk 'NF == 7 && $1 ~ /^[0-9]+$/ && $3 == "us" && $5 == "us" { print $1, $2, $4 }' >"$work/holders.dat"
# "   1000   13.20 (1.04)   112.00 (1.22)   49.20 (1.00)   2.90" → "1000 13.20 112.00 49.20"
plain "$results/place.txt" | awk '$1 ~ /^[0-9]+$/ && NF >= 8 { print $1, $2, $4, $6 }' >"$work/place.dat"
for f in cycles holders place; do
    [ -s "$work/$f.dat" ] || { echo "no figures for $f in $results"; exit 1; }
done

gnuplot <<PLOT
set terminal svg size 640,360 dynamic font "sans,11" background "white"
set termoption noenhanced
set key below
set grid ytics

set output "$pictures/cycles.svg"
set title "In-process cycles: the layer beside raw POSIX (median, us)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel "microseconds"
set yrange [0:*]
plot "$work/cycles.dat" using 2:xtic(1) title "layer", "" using 3 title "raw shm_open/mmap"

set output "$pictures/holders.svg"
set title "One open+close against the processes holding the region"
set style data linespoints
set logscale x
set xlabel "processes holding the region"
set ylabel "microseconds"
plot "$work/holders.dat" using 1:2 title "layer" pointtype 7, "" using 1:3 title "raw shm_open+close" pointtype 5

set output "$pictures/place.svg"
set title "Calls against the live regions in the place"
set xlabel "live regions in the place"
plot "$work/place.dat" using 1:2 title "failed open" pointtype 7, \
     "" using 1:3 title "create cycle" pointtype 5, \
     "" using 1:4 title "last close" pointtype 9
PLOT
echo "pictures: $pictures/cycles.svg $pictures/holders.svg $pictures/place.svg"

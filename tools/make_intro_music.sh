#!/usr/bin/env bash
# Makes the short intro tune of the UI bundle: a plucked arpeggio over C, Am, F and G
# with a soft bass, ending on a ringing C chord; about 8 seconds, mono MP3 at 64 kbit/s.
# Needs sox and lame. Usage: tools/make_intro_music.sh [output.mp3]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/out/Intro-Music.mp3}"
rate=44100
step=0.2      # one eighth note, in seconds
bar=1.6       # eight eighths

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Pitches are semitones from A4 (sox's %n notation).
bars=(
  "-9 -5 -2 3 7 3 -2 -5"        # C major
  "-12 -9 -5 0 3 0 -5 -9"       # A minor
  "-16 -12 -9 -4 0 -4 -9 -12"   # F major
  "-14 -10 -7 -2 2 5 2 -2"      # G major
)
bass=(-21 -24 -28 -26)

inputs=()
n=0
add() {  # start-seconds, then the sox synth arguments and effects of one voice
  local start="$1"; shift
  local f="$work/v$n.wav"
  # -R keeps the pluck's noise burst the same on every run.
  sox -R -n -r "$rate" -c 1 -b 16 "$f" "$@" pad "$start"
  inputs+=(-v 1 "$f")
  n=$((n + 1))
}

for b in "${!bars[@]}"; do
  i=0
  for p in ${bars[$b]}; do
    t="$(echo "$b * $bar + $i * $step" | bc -l)"
    add "$t" synth 1.2 pluck "%$p" gain -14 fade 0 1.2 0.9
    i=$((i + 1))
  done
  t="$(echo "$b * $bar" | bc -l)"
  add "$t" synth 1.9 triangle "%${bass[$b]}" gain -22 fade h 0.15 1.9 0.6
done

end="$(echo "4 * $bar" | bc -l)"
for p in -9 -5 -2 3; do
  add "$end" synth 2.2 pluck "%$p" gain -15 fade 0 2.2 1.6
done
add "$end" synth 2.2 triangle %-21 gain -21 fade h 0.1 2.2 1.6

# The end of the fade is given as a time: after reverb, sox misjudges a length of "-0".
total="$(echo "$end + 2.2" | bc -l)"
sox -R -m "${inputs[@]}" "$work/mix.wav" lowpass 4500 reverb 35 50 70 norm -1.5 fade 0 "$total" 0.5
lame --quiet -m m -b 64 -q 2 "$work/mix.wav" "$out"
echo "$out: $(stat -c %s "$out") bytes, $(soxi -D "$work/mix.wav") s"

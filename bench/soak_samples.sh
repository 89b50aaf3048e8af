# Sourced by the soak scripts: sampling a process's resident memory and open descriptors, and the
# verdict over the samples both scripts write.

# sample PID -> "rss_kb fds"; fails once the process has ended (a zombie has no VmRSS)
sample() {
  local rss
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null)
  [ -n "$rss" ] || return 1
  echo "$rss $(ls "/proc/$1/fd" | wc -l)"
}

# verdict CSV BASELINE_ROW: prints each column's growth from the sample at row BASELINE_ROW (0 is the
# first) to the last; fails when one grew by 5 % or more, or when there are too few samples.
verdict() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
baseline = int(sys.argv[2])
if len(rows) < baseline + 2:
    sys.exit("too few samples")
first, last = rows[baseline], rows[-1]
worst = 0.0
for column in ("sender_rss_kb", "sender_fds", "receiver_rss_kb", "receiver_fds"):
    a, b = float(first[column]), float(last[column])
    growth = (b - a) / a * 100 if a else float("inf")
    worst = max(worst, growth)
    print(f"{column}: {a:g} -> {b:g} ({growth:+.1f} %)")
print("PASS" if worst < 5 else "FAIL", f"(largest growth {worst:+.1f} %, limit 5 %)")
sys.exit(0 if worst < 5 else 1)
PY
}

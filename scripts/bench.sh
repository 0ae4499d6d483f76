#!/usr/bin/env bash
# Builds the benchmark programs (native Release, in build/bench) and runs them, then prints
# tables of medians, spreads and ratios. Every comparison runs its variants interleaved, on one
# file system; quote the ratios, never a single time.
#
#   scripts/bench.sh                    write, scan and merge
#   scripts/bench.sh write scan         only the named ones
#   scripts/bench.sh windows            the Windows column: the write and the tool's pass built
#                                       for Windows, run under Wine beside the same native programs
#
# QEM_BENCH_DIR: where the sandboxes go (default build/bench/sandbox, on the repository's disk).
# QEM_BENCH_RUNS: runs (processes) of the write program and of the Windows column (default 5).
# QEM_BENCH_ROUNDS: writes of each variant per run (default 200).
# QEM_BENCH_REPETITIONS: repetitions of the scan and merge benchmarks (default 5 and 10).
# QEM_BENCH_BASELINE: a commit to compare with side by side. Its libraries are built with this
#   tree's bench/ folder (build/bench-baseline); its write program runs alternately with this
#   one (service write and its processor time against the baseline's), and its tool runs
#   interleaved with this one in the scan, over the same sandboxes, with identical logs required.
#   In the Windows column its Windows build runs beside this one.
# QEM_WINE_LOCK_HELD=1: the caller already holds /tmp/qem-wine.lock (taken around every Wine
#   use otherwise).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(write scan merge)
runs=${QEM_BENCH_RUNS:-5}
rounds=${QEM_BENCH_ROUNDS:-200}

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
                                          -DCMAKE_C_COMPILER_LAUNCHER=ccache)

configure_and_build() {  # source build targets (or "all") extra-cmake-arguments...
  local source=$1 build=$2 targets=$3
  shift 3
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEM_BUILD_BENCHMARKS=ON \
    -DQEM_BUILD_TESTS=OFF "${launcher[@]}" "$@" >/dev/null
  if [ "$targets" = all ]; then
    cmake --build "$build" -j2 >/dev/null
  else
    # shellcheck disable=SC2086
    cmake --build "$build" -j2 --target $targets >/dev/null
  fi
}

configure_and_build . build/bench all

export QEM_BENCH_DIR="${QEM_BENCH_DIR:-$PWD/build/bench/sandbox}"
results=build/bench/results
mkdir -p "$results" "$QEM_BENCH_DIR"

baseline_build=
if [ -n "${QEM_BENCH_BASELINE:-}" ]; then
  # The baseline's sources with this tree's benchmarks in place of its own.
  baseline_source=build/bench-baseline/source
  commit=$(git rev-parse "$QEM_BENCH_BASELINE^{commit}")
  if [ "$(cat build/bench-baseline/commit 2>/dev/null)" != "$commit" ]; then
    rm -rf "$baseline_source"
    mkdir -p "$baseline_source"
    git archive "$commit" | tar -x -C "$baseline_source"
    rm -rf "$baseline_source/bench"
    echo "$commit" >build/bench-baseline/commit
  fi
  # Only what changed is copied, so that an unchanged baseline is not built again.
  mkdir -p "$baseline_source/bench"
  cp -ru bench/. "$baseline_source/bench/"
  baseline_build=build/bench-baseline/build
  echo "--- building the baseline $QEM_BENCH_BASELINE in $baseline_build" >&2
  configure_and_build "$baseline_source" "$baseline_build" all
  export QEM_BENCH_BASELINE_TOOL="$PWD/$baseline_build/tool/kelvane"
fi

gbench() {  # name repetitions extra-arguments...
  local name=$1 repetitions=${QEM_BENCH_REPETITIONS:-$2}
  shift 2
  echo "--- bench_$name ($repetitions repetitions, interleaved)" >&2
  # The machine description and any error go to $results/$name.log.
  if ! build/bench/bench/bench_"$name" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" \
    >"$results/$name.log" 2>&1; then
    cat "$results/$name.log" >&2
    exit 1
  fi
  if grep -h "ERROR OCCURRED" "$results/$name.log" >&2; then exit 1; fi
}

write_runs() {  # runs of bench_write, alternating with the baseline's when there is one
  : >"$results/write.tsv"
  rm -rf "$results/documents"
  for ((run = 1; run <= runs; run++)); do
    local order=(current)
    if [ -n "$baseline_build" ]; then
      if ((run % 2)); then order=(current baseline); else order=(baseline current); fi
    fi
    for which in "${order[@]}"; do
      local program=build/bench/bench/bench_write
      [ "$which" = baseline ] && program=$baseline_build/bench/bench_write
      echo "--- bench_write run $run/$runs ($which, $rounds rounds)" >&2
      QEM_BENCH_SAVE_DOCUMENTS="$results/documents/$which" "$program" "$rounds" |
        sed "s/^/$which\t$run\t/" >>"$results/write.tsv"
    done
  done
  if [ -n "$baseline_build" ]; then
    # The same writes leave the same documents: byte for byte, once the time stamp and the seal
    # (which covers the time stamp) are set aside.
    python3 - "$results/documents" <<'PY'
import os, re, sys
folder = sys.argv[1]
def normalised(path):
    text = open(path, "rb").read()
    text = re.sub(rb'<key id="TimeStamp">[0-9]+</key>', b'<key id="TimeStamp">T</key>', text)
    return re.sub(rb'<node id="__slcps__">.*?</node>', b'<seal/>', text)
names = sorted(os.listdir(os.path.join(folder, "current")))
for name in names:
    a = normalised(os.path.join(folder, "current", name))
    b = normalised(os.path.join(folder, "baseline", name))
    if a != b:
        sys.exit("documents differ from the baseline's: " + name)
print("documents written by both builds: %d, identical byte for byte apart from the time stamp "
      "and the seal" % len(names))
PY
  fi
}

windows_column() {
  [ -d "$HOME/.cache/qem/mingw64" ] || { echo "no Windows dependencies: scripts/test.sh windows first" >&2; exit 1; }
  local toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
                   -DQEM_WINDOWS_DEPS="$HOME/.cache/qem/mingw64")
  echo "--- building the Windows benchmark programs in build/bench-windows" >&2
  configure_and_build . build/bench-windows "bench_write bench_tool_run" "${toolchain[@]}"
  local builds=("current=$PWD/build/bench-windows/bench")
  if [ -n "$baseline_build" ]; then
    configure_and_build "$baseline_source" build/bench-baseline/windows \
      "bench_write bench_tool_run" "${toolchain[@]}"
    builds+=("baseline=$PWD/build/bench-baseline/windows/bench")
  fi
  local n=1000 wine_lock=(flock /tmp/qem-wine.lock)
  [ "${QEM_WINE_LOCK_HELD:-}" = 1 ] && wine_lock=()
  # Under Wine the sandbox is named by its drive letter path; the cache folder is the prefix's.
  local windows_dir="Z:${QEM_BENCH_DIR//\//\\}"
  : >"$results/windows.tsv"
  build/bench/bench/bench_tool_run seed $n
  for ((run = 1; run <= runs; run++)); do
    echo "--- Windows column run $run/$runs" >&2
    build/bench/bench/bench_write 50 10 100 | sed "s/^/native\t$run\t/" >>"$results/windows.tsv"
    build/bench/bench/bench_tool_run run $n 2>&1 >/dev/null | grep '^tool_ms' |
      sed "s/^/native\t$run\t/" >>"$results/windows.tsv"
    # Every Wine use of a run, seeding and clean-up included, holds the prefix's lock: the
    # cache folder is shared with the test suites. QEM_WINE_LOCK_HELD=1: the caller holds it.
    "${wine_lock[@]}" bash -c '
      export WINEPREFIX="$HOME/.cache/qem/wineprefix" WINEDEBUG=-all QEM_BENCH_DIR="$1"
      n=$2 run=$3
      shift 3
      for build in "$@"; do
        /usr/lib/wine/wine64 "${build#*=}/bench_write.exe" 50 10 100 | tr -d "\r" |
          sed "s/^/windows-${build%%=*}\t$run\t/"
      done
      /usr/lib/wine/wine64 "${1#*=}/bench_tool_run.exe" seed $n >/dev/null
      for build in "$@"; do
        /usr/lib/wine/wine64 "${build#*=}/bench_tool_run.exe" run $n 2>&1 >/dev/null |
          tr -d "\r" | grep "^tool_ms" | sed "s/^/windows-${build%%=*}\t$run\t/"
      done
      /usr/lib/wine/wine64 "${1#*=}/bench_tool_run.exe" clean $n >/dev/null' \
      _ "$windows_dir" $n $run "${builds[@]}" >>"$results/windows.tsv"
  done
}

for p in "${programs[@]}"; do
  case "$p" in
    write) write_runs ;;
    scan) gbench scan 5 --benchmark_min_time=0.2 ;;
    merge) gbench merge 10 --benchmark_min_time=0.1 ;;
    windows) windows_column ;;
    *) echo "unknown program: $p" >&2; exit 2 ;;
  esac
done

python3 - "$results" "${programs[@]}" <<'PY'
import json, os, statistics, sys

folder, programs = sys.argv[1], sys.argv[2:]

def row(cells):
    print("| " + " | ".join(str(c) for c in cells) + " |")

def spread(values, digits=2):
    f = "%%.%df" % digits
    return (f + " (" + f + "-" + f + ")") % (statistics.median(values), min(values), max(values))

def ratio(values):
    return "%.2fx (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))

def read_tsv(name):
    # which, run, variant, keys, bytes, writes, median us, fastest, slowest, median cpu us
    out = []
    for line in open(os.path.join(folder, name)):
        cells = line.rstrip("\n").split("\t")
        if len(cells) < 3 or cells[2].startswith("#"):
            continue
        out.append(cells)
    return out

def write_table(rows, which):
    # per (run, keys): {variant: (wall median, cpu median, bytes)}
    runs = {}
    for c in rows:
        if c[0] != which or len(c) < 10:
            continue
        runs.setdefault((int(c[1]), int(c[3])), {})[c[2]] = (float(c[6]), float(c[9]), int(c[4]))
    return runs

def ms_values(runs, keys, variant, field=0):
    return [v[variant][field] / 1000 for (r, k), v in sorted(runs.items()) if k == keys and variant in v]

def ratio_values(runs, keys, numerator, denominator):
    return [v[numerator][0] / v[denominator][0] for (r, k), v in sorted(runs.items())
            if k == keys and numerator in v and denominator in v]

def main_write_table(current, title):
    nruns = len({r for r, k in current})
    print("\n### %s: ms per write, median of %d runs (fastest-slowest run "
          "median); ratio = other / service, per run\n" % (title, nruns))
    row(["keys", "doc bytes", "service", "SQLite DELETE", "SQLite WAL steady", "SQLite WAL growth",
         "floor", "vs DELETE", "vs WAL steady", "vs WAL growth", "vs floor",
         "CPU ms: service / WAL steady / floor"])
    row(["---"] * 12)
    for keys in sorted({k for r, k in current}):
        names = ("Service", "SqliteDeleteFull", "SqliteWalSteadyFull", "SqliteWalGrowthFull", "Floor")
        walls = [ms_values(current, keys, n) for n in names]
        cpus = [statistics.median(ms_values(current, keys, n, 1)) for n in ("Service", "SqliteWalSteadyFull", "Floor")]
        size = next(v["Service"][2] for (r, k), v in current.items() if k == keys)
        row([keys, size] + [spread(w, 3) for w in walls] +
            [ratio(ratio_values(current, keys, n, "Service")) for n in names[1:]] +
            ["%.3f / %.3f / %.3f" % tuple(cpus)])

if "write" in programs:
    rows = read_tsv("write.tsv")
    current = write_table(rows, "current")
    main_write_table(current, "Durable single-key write")
    baseline = write_table(rows, "baseline")
    if baseline:
        main_write_table(baseline, "The baseline's durable single-key write, same invocation")
    if baseline:
        print("\n### Service write side by side with the baseline (runs alternated; ratio = this "
              "build / baseline, per run pair)\n")
        row(["keys", "wall ms: this / baseline", "CPU ms: this / baseline", "wall ratio",
             "CPU ratio"])
        row(["---"] * 5)
        for keys in sorted({k for r, k in current}):
            pairs = [(current[(r, k)]["Service"], baseline[(r, k)]["Service"])
                     for (r, k) in sorted(current) if k == keys and (r, k) in baseline]
            if not pairs:
                continue
            row([keys,
                 "%.3f / %.3f" % (statistics.median(a[0] for a, b in pairs) / 1000,
                                  statistics.median(b[0] for a, b in pairs) / 1000),
                 "%.3f / %.3f" % (statistics.median(a[1] for a, b in pairs) / 1000,
                                  statistics.median(b[1] for a, b in pairs) / 1000),
                 ratio([a[0] / b[0] for a, b in pairs]),
                 ratio([a[1] / b[1] for a, b in pairs if b[1] > 0])])
    for line in open(os.path.join(folder, "write.tsv")):
        if line.startswith("current\t1\t#") and "wal-" in line:
            print("\n    " + line.split("\t", 2)[2].strip(), end="")
    print()

def gb_medians(name):
    out, times = {}, {}
    def short(run_name):
        return run_name.split("/iterations")[0].split("/manual_time")[0].split("/real_time")[0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    for b in json.load(open(os.path.join(folder, name + ".json")))["benchmarks"]:
        if b.get("error_occurred"):
            continue
        key = short(b["run_name"])
        b["ms"] = b["real_time"] * scale[b["time_unit"]]
        if b.get("run_type") == "iteration":
            times.setdefault(key, []).append(b)
        elif b.get("aggregate_name") == "median":
            out[key] = b
    return out, times

def gb_spread(times, digits, factor=1.0):
    return spread([t["ms"] * factor for t in times], digits)

if "scan" in programs:
    m, times = gb_medians("scan")
    print("\n### Scan as a process (median wall ms, fastest-slowest run; peak resident KiB; "
          "ratio = tool / floor)\n")
    row(["sub-domains", "tool", "floor (1 pass)", "floor, 1 pass kept", "floor, 2 passes kept",
         "SQLite", "tool / floor", "tool / 2-pass floor", "tool peak KiB", "cached docs heap KiB",
         "peak / heap"])
    row(["---"] * 11)
    for n in (1000, 10000):
        keys = ["BM_%s/%d" % (x, n) for x in ("Tool", "Floor", "FloorKeep", "FloorTwice", "Sqlite",
                                               "CachedDocumentsHeap")]
        if not all(k in m for k in keys):
            continue
        t, f, k, tw, q, h = (m[x] for x in keys)
        row([n] + [gb_spread(times[x], 0) for x in keys[:5]] +
            ["%.2fx" % (t["ms"] / f["ms"]), "%.2fx" % (t["ms"] / tw["ms"]), int(t["peak_rss_kb"]),
             int(h["heap_kb"]), "%.2fx" % (t["peak_rss_kb"] / h["heap_kb"])])
    if any(k.startswith("BM_ToolBaseline/") for k in m):
        print("\n### Tool side by side with the baseline (runs interleaved over the same sandbox; "
              "logs identical)\n")
        row(["sub-domains", "this build ms", "baseline ms", "wall ratio", "CPU ms: this / baseline",
             "CPU ratio", "peak KiB: this / baseline"])
        row(["---"] * 7)
        for n in (0, 1000, 10000):
            a, b = m.get("BM_Tool/%d" % n), m.get("BM_ToolBaseline/%d" % n)
            if not (a and b):
                continue
            row([n, gb_spread(times["BM_Tool/%d" % n], 0), gb_spread(times["BM_ToolBaseline/%d" % n], 0),
                 "%.2fx" % (a["ms"] / b["ms"]), "%.0f / %.0f" % (a["cpu_ms"], b["cpu_ms"]),
                 "%.2fx" % (a["cpu_ms"] / b["cpu_ms"]),
                 "%d / %d" % (a["peak_rss_kb"], b["peak_rss_kb"])])
    empty = m.get("BM_Tool/0")
    if empty:
        print("\nTool over an empty store: %.0f ms, %d KiB peak." % (empty["ms"], int(empty["peak_rss_kb"])))

if "merge" in programs:
    m, times = gb_medians("merge")
    print("\n### Per document size (median us, fastest-slowest repetition)\n")
    row(["keys", "doc bytes", "load (read text -> cached doc)", "merge + print + seal",
         "listing, per document"])
    row(["---"] * 5)
    for k in (10, 100, 1000):
        names = ["BM_%s/%d" % (n, k) for n in ("Load", "MergePrintSeal", "ListingPerDocument")]
        if not all(n in m for n in names):
            continue
        per_doc = 1e6 / m[names[2]]["items_per_second"]
        row([k, int(m[names[0]].get("doc_bytes", 0)), gb_spread(times[names[0]], 1, 1e3),
             gb_spread(times[names[1]], 1, 1e3), "%.1f" % per_doc])

if "windows" in programs:
    rows = read_tsv("windows.tsv")
    native = write_table(rows, "native")
    builds = [("windows-current", "this build")]
    if any(c[0] == "windows-baseline" for c in rows):
        builds.append(("windows-baseline", "baseline"))
    print("\n### Windows (Wine) against native: ratio = Windows / native of the same run\n")
    row(["measure", "native ms"] + ["Windows ms, %s" % label for _, label in builds] +
        ["Windows / native, %s" % label for _, label in builds])
    row(["---"] * (2 + 2 * len(builds)))
    tables = {name: write_table(rows, name) for name, _ in builds}
    for keys in sorted({k for r, k in native}):
        for variant, label in (("Service", "service write"), ("Floor", "floor write"),
                               ("SqliteWalSteadyFull", "SQLite WAL steady write")):
            runs_ = [r for (r, k) in sorted(native) if k == keys and
                     all((r, k) in tables[name] for name, _ in builds)]
            if not runs_:
                continue
            a = [native[(r, keys)][variant][0] / 1000 for r in runs_]
            cells = [spread([tables[name][(r, keys)][variant][0] / 1000 for r in runs_], 3)
                     for name, _ in builds]
            ratios = [ratio([tables[name][(r, keys)][variant][0] / 1000 / x
                             for r, x in zip(runs_, a)]) for name, _ in builds]
            row(["%s, %d keys" % (label, keys), spread(a, 3)] + cells + ratios)
    tool = {}
    for c in rows:
        if len(c) >= 3 and c[2].startswith("tool_ms"):
            tool.setdefault(c[0], {})[int(c[1])] = float(c[2].split()[1])
    if "native" in tool and all(name in tool for name, _ in builds):
        runs_ = sorted(set(tool["native"]).intersection(*(set(tool[n]) for n, _ in builds)))
        a = [tool["native"][r] for r in runs_]
        row(["tool's pass, 1,000 sub-domains (in process)", spread(a, 0)] +
            [spread([tool[n][r] for r in runs_], 0) for n, _ in builds] +
            [ratio([tool[n][r] / x for r, x in zip(runs_, a)]) for n, _ in builds])
PY

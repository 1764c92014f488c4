#!/usr/bin/env bash
# Side-by-side benchmark of build/tavro against two Debian backup tools
# (restic and borgbackup), warm page cache, on two kernel source trees (A, B)
# and 1 GiB of incompressible data (R). Not part of CI.
#
#   bash bench/peers/run.sh            # work folder: $TAVRO_PEERS_DIR or /tmp/tavro-peers
#   TAVRO_PEERS_STEPS="a b" bash bench/peers/run.sh   # a subset of the steps
#   TAVRO_PEERS_TOOLS="tavro" ...                     # a subset of the tools
#
# Steps: a first backup of A; b the same again, unchanged; c B into the same
# repository after A; f A's snapshots deleted and their space freed (needs
# the repositories of a-c; runs before d, so d checks B after it); d restore
# of B into an empty folder, which must equal B for every tool; e R into a
# fresh repository. Prints one table (wall, user+sys CPU, peak RSS,
# repository growth) and our wall-time ratio to the faster peer.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
TAVRO="${TAVRO_BIN:-$ROOT/build-bench/tavro}"
[[ -x "$TAVRO" ]] || TAVRO="$ROOT/build/tavro"
WORK="${TAVRO_PEERS_DIR:-/tmp/tavro-peers}"
STEPS="${TAVRO_PEERS_STEPS:-a b c d e}"
TOOLS="${TAVRO_PEERS_TOOLS:-tavro restic borg}"
NEED_GIB=16

say() { echo "== $*" >&2; }
die() { echo "run.sh: $*" >&2; exit 1; }
[[ -x "$TAVRO" ]] || die "no tavro binary (build it: cmake -S . -B build-bench -G Ninja && ninja -C build-bench tavro)"

# ---- packages (idempotent) ----
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
KERNELS=(6.1 6.12)
missing=()
for p in restic borgbackup time "linux-source-${KERNELS[0]}" "linux-source-${KERNELS[1]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  $SUDO apt-get update -qq
  for k in "${KERNELS[@]}"; do
    if [[ " ${missing[*]} " == *" linux-source-$k "* ]] &&
      ! apt-cache show "linux-source-$k" >/dev/null 2>&1; then
      die "linux-source-$k is not in the archive; pick the nearest two of: $(apt-cache search '^linux-source-[0-9]' | cut -d' ' -f1 | tr '\n' ' ')"
    fi
  done
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >&2
fi

# ---- data ----
mkdir -p "$WORK"
free_gib=$(($(df -Pk "$WORK" | awk 'NR==2 {print $4}') / 1024 / 1024))
data_ready=0
[[ -f "$WORK/A/.unpacked" && -f "$WORK/B/.unpacked" && -f "$WORK/R/.made" ]] && data_ready=1
((data_ready || free_gib >= NEED_GIB)) || die "$WORK: ${free_gib} GiB free, need ${NEED_GIB} GiB"
((free_gib >= 10)) || die "$WORK: ${free_gib} GiB free, need 10 GiB for repositories and restores"
unpack() { # NAME VERSION
  local dir="$WORK/$1"
  [[ -f "$dir/.unpacked" ]] && return
  say "unpacking linux-source-$2 into $dir"
  rm -rf "$dir" && mkdir -p "$dir"
  tar -xf "/usr/src/linux-source-$2.tar.xz" -C "$dir" --strip-components=1
  touch "$dir/.unpacked"
}
unpack A "${KERNELS[0]}"
unpack B "${KERNELS[1]}"
if [[ ! -f "$WORK/R/.made" ]]; then
  say "making R: 64 files of 16 MiB of random data"
  rm -rf "$WORK/R" && mkdir -p "$WORK/R"
  for i in $(seq -w 1 64); do head -c 16M /dev/urandom >"$WORK/R/random-$i.bin"; done
  touch "$WORK/R/.made"
fi

warm() { find "$@" -type f -print0 | xargs -0 cat >/dev/null; }
size_of() { [[ -e "$1" ]] && du -sb "$1" | cut -f1 || echo 0; }

# ---- tools ----
export TAVRO_PASSWORD=bench-password RESTIC_PASSWORD=bench-password BORG_PASSPHRASE=bench-password
export BORG_BASE_DIR="$WORK/borg-home" BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
RESTIC_CACHE="$WORK/restic-cache"
COMPRESSION_NOTE=""
SHRINK_NOTE=""

tavro_cfg() { echo "$WORK/repo-tavro-$1.config"; }
tavro_init() { # REPO
  local repo="$WORK/repo-tavro-$1"
  rm -rf "$repo" "$WORK/cache-tavro-$1" "$(tavro_cfg "$1")" && mkdir -p "$repo"
  "$TAVRO" repo create --storage filesystem --path "$repo" >/dev/null
  "$TAVRO" repo connect --storage filesystem --path "$repo" --config-file "$(tavro_cfg "$1")" \
    --cache-dir "$WORK/cache-tavro-$1" >/dev/null
  if "$TAVRO" policy set --help >/dev/null 2>&1; then
    "$TAVRO" policy set --global --compression zstd-fastest --config-file "$(tavro_cfg "$1")" >/dev/null
  else
    COMPRESSION_NOTE="tavro ran uncompressed (no 'tavro policy set' and no compression knob yet)"
  fi
}
restic_init() {
  rm -rf "$WORK/repo-restic-$1"
  restic -q init --repository-version 2 -r "$WORK/repo-restic-$1" >/dev/null
}
borg_init() {
  rm -rf "$WORK/repo-borg-$1"
  borg init -e repokey-blake2 "$WORK/repo-borg-$1" >/dev/null 2>&1
}

# run TOOL STEP REPO-KEY COMMAND... : times one command and records it.
# Rows of steps not run now are kept from earlier runs.
RESULTS="$WORK/results.tsv"
touch "$RESULTS"
for s in $STEPS; do sed -i "/^$s\t/d" "$RESULTS"; done
run() {
  local tool=$1 step=$2 key=$3
  shift 3
  local repo="$WORK/repo-$tool-$key" before after
  before=$(size_of "$repo")
  local tf="$WORK/time.out"
  # Writeback of an earlier step's output (restores write gigabytes) would
  # otherwise compete with whichever tool runs next.
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$tf" "$@" >"$WORK/last.out" 2>"$WORK/last.err" || {
    cat "$WORK/last.err" >&2
    die "$tool step $step failed: $*"
  }
  after=$(size_of "$repo")
  read -r wall user sys rss < <(tail -1 "$tf")
  echo -e "$step\t$tool\t$wall\t$user\t$sys\t$rss\t$((after - before))" >>"$RESULTS"
  say "$step $tool: ${wall}s wall, $(echo "$user + $sys" | bc)s cpu, $((rss / 1024)) MiB rss"
}

has() { [[ " $TOOLS " == *" $1 "* ]]; }
step() { [[ " $STEPS " == *" $1 "* ]]; }

# The snapshot of B that tavro restores; without step c in this run, an
# unchanged snapshot of B names its data.
tavro_b_id() {
  [[ -n "${B_ID:-}" ]] || B_ID=$("$TAVRO" snapshot create "$WORK/B" "${CK[@]}" 2>/dev/null | tail -1)
  echo "$B_ID"
}
# B and its restore by TOOL must be identical: every name, type, link and byte.
check_restore() {
  local t=$1 rc=0
  diff -rq --no-dereference -x .unpacked "$WORK/B" "$WORK/restore-$t/B" >"$WORK/restore-$t.diff" 2>&1 || rc=$?
  ((rc == 0)) || die "restore of B by $t differs ($(wc -l <"$WORK/restore-$t.diff") lines in $WORK/restore-$t.diff): $(head -3 "$WORK/restore-$t.diff")"
}

cd "$WORK"
warm A B R
if step a; then # b, c, f and d continue its repositories
  has tavro && tavro_init k
  has restic && restic_init k
  has borg && borg_init k
fi
CK=(--config-file "$(tavro_cfg k)")
if step a; then
  warm A
  has tavro && run tavro a k "$TAVRO" snapshot create "$WORK/A" "${CK[@]}"
  has restic && run restic a k restic -r "$WORK/repo-restic-k" --cache-dir "$RESTIC_CACHE" backup --compression auto A
  has borg && run borg a k borg create --compression zstd,3 "$WORK/repo-borg-k::a1" A
fi
if step b; then
  warm A
  has tavro && run tavro b k "$TAVRO" snapshot create "$WORK/A" "${CK[@]}"
  has restic && run restic b k restic -r "$WORK/repo-restic-k" --cache-dir "$RESTIC_CACHE" backup --compression auto A
  has borg && run borg b k borg create --compression zstd,3 "$WORK/repo-borg-k::a2" A
fi
if step c; then
  warm B
  if has tavro; then
    run tavro c k "$TAVRO" snapshot create "$WORK/B" "${CK[@]}"
    B_ID=$(tail -1 "$WORK/last.out")
  fi
  has restic && run restic c k restic -r "$WORK/repo-restic-k" --cache-dir "$RESTIC_CACHE" backup --compression auto B
  has borg && run borg c k borg create --compression zstd,3 "$WORK/repo-borg-k::b1" B
fi
if step f; then
  # The snapshots of A are found before the clock starts; deleting them and
  # freeing their space is timed, as one command (restic) or two (borg, tavro)
  # in one shell, so CPU is the sum and RSS the largest.
  if has tavro; then
    ids=$("$TAVRO" snapshot ls "$WORK/A" "${CK[@]}" | awk '/^ / && NF >= 3 {print $3}' | tr '\n' ' ')
    [[ -n "$ids" ]] || die "tavro: no snapshots of A to delete"
    # --safety none: nobody else writes to this repository, so there is no
    # backup in flight whose data the time margins would have to protect.
    maint=("$TAVRO" maintenance run --full --force --safety none "${CK[@]}")
    run tavro f k bash -c "$(printf '%q ' "$TAVRO" snapshot rm $ids "${CK[@]}") && $(printf '%q ' "${maint[@]}")"
    # A second full run, untimed: with no safety margins the first one must
    # already have freed everything, which the check below sees.
    before=$(size_of "$WORK/repo-tavro-k")
    "${maint[@]}" >"$WORK/last.out" 2>&1 || die "tavro: second maintenance run failed: $(tail -3 "$WORK/last.out")"
    second=$((($(size_of "$WORK/repo-tavro-k") - before) / 1024))
    # What its collection found unused: A's data that B does not share.
    unused=$("$TAVRO" maintenance info --json "${CK[@]}" | grep -o '"unreferencedContentSize": *[0-9]*' |
      awk -F: '$2 > m {m = $2} END {printf "%.1f", m / 1048576}')
  fi
  if has restic; then
    ids=$(restic -r "$WORK/repo-restic-k" --cache-dir "$RESTIC_CACHE" snapshots --path "$WORK/A" --json | grep -o '"id":"[0-9a-f]*"' | cut -d'"' -f4 | tr '\n' ' ')
    [[ -n "$ids" ]] || die "restic: no snapshots of A to delete"
    run restic f k restic -r "$WORK/repo-restic-k" --cache-dir "$RESTIC_CACHE" forget --prune $ids
  fi
  has borg && run borg f k bash -c "borg delete $(printf '%q' "$WORK/repo-borg-k") a1 a2 && borg compact $(printf '%q' "$WORK/repo-borg-k")"
  shrink() { awk -F'\t' -v t="$1" '$1 == "f" && $2 == t {printf "%.1f", -$7 / 1048576}' "$RESULTS"; }
  SHRINK_NOTE="f freed (MiB):"
  for t in $TOOLS; do SHRINK_NOTE+=" $t $(shrink "$t")"; done
  if has tavro; then
    SHRINK_NOTE+="; tavro's collection found $unused MiB of contents unused; its second run changed its size by $second KiB (run records)"
    # The data A alone held must go: at least 90 % of what the collection
    # found unused (packed sizes; pack headers and indexes make the rest).
    awk -v s="$(shrink tavro)" -v u="$unused" 'BEGIN { exit !(u > 0 && s >= 0.9 * u) }' ||
      die "tavro's repository shrank by $(shrink tavro) MiB, but $unused MiB of contents were unused"
    if ! step d; then # step d checks B after this when it runs too
      rm -rf "$WORK/restore-tavro" && mkdir -p "$WORK/restore-tavro"
      "$TAVRO" restore "$(tavro_b_id)" "$WORK/restore-tavro/B" "${CK[@]}" >"$WORK/last.out" 2>&1
      check_restore tavro
      say "f tavro: B restores identical after the maintenance"
    fi
  fi
  say "$SHRINK_NOTE"
fi
if step d; then
  for t in $TOOLS; do rm -rf "$WORK/restore-$t" && mkdir -p "$WORK/restore-$t"; done
  # ext4 makes new files slow to allocate for about 30 s after many files
  # were deleted (it avoids reusing recent inodes); let that pass. Our
  # content cache starts empty, as restic and borg have no data cache.
  sync
  sleep 35
  rm -rf "$WORK/cache-tavro-k/contents"
  has tavro && run tavro d k "$TAVRO" restore "$(tavro_b_id)" "$WORK/restore-tavro/B" "${CK[@]}"
  has restic && run restic d k restic -r "$WORK/repo-restic-k" --cache-dir "$RESTIC_CACHE" restore latest --path "$WORK/B" --target "$WORK/restore-restic"
  has borg && (cd "$WORK/restore-borg" && run borg d k borg extract "$WORK/repo-borg-k::b1")
  for t in $TOOLS; do check_restore "$t"; done
  # the restores stay until the next run: deleting them now slows step e
fi
if step e; then
  warm R
  has tavro && tavro_init r && run tavro e r "$TAVRO" snapshot create "$WORK/R" --config-file "$(tavro_cfg r)"
  has restic && restic_init r && run restic e r restic -r "$WORK/repo-restic-r" --cache-dir "$RESTIC_CACHE" backup --compression auto R
  has borg && borg_init r && run borg e r borg create --compression zstd,3 "$WORK/repo-borg-r::r1" R
fi

# ---- table ----
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(restic version | cut -d' ' -f1-2), $(borg --version), tavro $(git -C "$ROOT" rev-parse --short HEAD)"
[[ -n "$COMPRESSION_NOTE" ]] && echo "# $COMPRESSION_NOTE"
[[ -n "$SHRINK_NOTE" ]] && echo "# $SHRINK_NOTE"
awk -F'\t' '
  BEGIN {
    name["a"] = "a first A"; name["b"] = "b A again"; name["c"] = "c B after A"
    name["d"] = "d restore B"; name["e"] = "e R fresh"; name["f"] = "f A deleted"
    goal["a"] = 0.45; goal["b"] = 0.25; goal["c"] = 0.45; goal["d"] = 0.6; goal["e"] = 0.35
    goal["f"] = 0.5
    printf "| %-13s | %-6s | %8s | %8s | %8s | %10s | %-17s |\n", "step", "tool", "wall s", "cpu s", "RSS MiB", "repo +MiB", "tavro/faster peer"
    printf "|%s|%s|%s|%s|%s|%s|%s|\n", "---------------", "--------", "---------:", "---------:", "---------:", "-----------:", "-------------------"
  }
  { row[NR] = $0; steps[$1] = 1; wall[$1, $2] = $3
    if ($2 != "tavro" && (!($1 in best) || $3 < best[$1])) best[$1] = $3 }
  END {
    for (i = 1; i <= NR; i++) {
      split(row[i], f, "\t")
      ratio = ""
      if (f[2] == "tavro" && (f[1] in best) && best[f[1]] > 0) {
        r = f[3] / best[f[1]]
        ratio = sprintf("%.2fx (goal %.2f) %s", r, goal[f[1]], r <= goal[f[1]] ? "ok" : "MISS")
      }
      printf "| %-13s | %-6s | %8.2f | %8.2f | %8.1f | %10.1f | %-17s |\n", name[f[1]], f[2], f[3], f[4] + f[5], f[6] / 1024, f[7] / 1048576, ratio
    }
  }' <(sort -s -k1,1 "$RESULTS")

#!/usr/bin/env bash
# The product's main job on a local repository that needs no account: builds
# the program, backs up FOLDER (default: this project's src/ and tests/),
# lists the snapshots, restores the newest into a temporary folder and
# compares it with the original; then starts the background agent.
#
#   bash scripts/run.sh [--no-agent] [FOLDER...]
#
# The repository lives in the user's data folder ("Velmora Yedekleme/
# yerel-depo"); its generated password is kept in the keyring (Secret
# Service), or taken from TAVRO_PASSWORD on machines without one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

start_agent=1
folders=()
for arg in "$@"; do
  case "$arg" in
    --no-agent) start_agent=0 ;;
    *) folders+=("$arg") ;;
  esac
done
((${#folders[@]})) || folders=("$root/src" "$root/tests")
for f in "${folders[@]}"; do
  [ -d "$f" ] || fail "the folder $f does not exist; give an existing folder to back up"
done

if [ -z "${VELMORA_SKIP_BUILD:-}" ]; then
  bash scripts/build.sh || fail "the build failed; the messages above say why"
fi
tavro="$root/build/tavro"

agent_program="$root/build/velmora-yedekleme"

# Names the product's default policy leaves out of every backup, as the
# program itself knows them.
mapfile -t ignore_rules < <("$agent_program" --default-policy |
  python3 -c 'import json, sys; print("\n".join(json.load(sys.stdin)["files"]["ignore"]))')
((${#ignore_rules[@]})) || fail "the program cannot print its default policy"
ignored() {
  local rule
  for rule in "${ignore_rules[@]}"; do
    # shellcheck disable=SC2053 # the rule is a pattern
    [[ $1 == $rule ]] && return 0
  done
  return 1
}

data="${XDG_DATA_HOME:-$HOME/.local/share}/Velmora Yedekleme"
store="$data/yerel-depo"
config="$data/yerel-depo.config"
mkdir -p "$data" || fail "cannot create $data; is the disk full or read-only?"

# The password: TAVRO_PASSWORD, else the keyring, else a new one kept there.
if [ -z "${TAVRO_PASSWORD:-}" ]; then
  pw=$(secret-tool lookup service velmora-yedekleme repository yerel-depo 2>/dev/null || true)
  if [ -z "$pw" ]; then
    [ -f "$config" ] && fail "the local repository exists but its password is not in the keyring; set TAVRO_PASSWORD to it and run again"
    pw=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)
    printf %s "$pw" | secret-tool store --label="Velmora Yedekleme: yerel depo" \
      service velmora-yedekleme repository yerel-depo 2>/dev/null ||
      fail "no keyring is reachable to keep the repository password; set TAVRO_PASSWORD to a password of your choice and run again"
    echo "A password for the local repository was made and kept in your keyring"
    echo "(Secret Service item service=velmora-yedekleme repository=yerel-depo): $pw"
    echo "Keep a copy: without it the backups cannot be read. It is not shown again."
  fi
  export TAVRO_PASSWORD="$pw"
fi

if [ ! -f "$config" ]; then
  if [ ! -e "$store" ]; then
    "$tavro" repo create --storage filesystem --path "$store" >/dev/null ||
      fail "cannot create the local repository in $store"
  fi
  "$tavro" repo connect --config-file "$config" --storage filesystem --path "$store" >/dev/null ||
    fail "cannot open the local repository in $store (wrong TAVRO_PASSWORD?)"
  # The product's default policy and maintenance settings, as the agent gives
  # every repository it creates.
  said=$("$agent_program" --default-policy "$config" 2>&1) ||
    fail "cannot set the default policy of the local repository in $store: $said"
  echo "Local repository: $store"
fi

began=$(date +%s%N)
ids=()
for f in "${folders[@]}"; do
  id=$("$tavro" snapshot create --config-file "$config" "$f") ||
    fail "the backup of $f failed; the messages above say why"
  ids+=("$id")
done
took=$((($(date +%s%N) - began) / 1000000))
echo
"$tavro" snapshot ls --config-file "$config"
echo

restored=$(mktemp -d)
trap 'rm -rf "$restored"' EXIT
same=1
for i in "${!folders[@]}"; do
  f=${folders[$i]}
  target="$restored/$i"
  "$tavro" restore --config-file "$config" "${ids[$i]}" "$target" ||
    fail "the restore of ${ids[$i]} failed; the messages above say why"
  # Entries only in the source whose names the ignore rules match were
  # left out on purpose; any other difference is a fault.
  left_out=0
  others=()
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    if [[ $line == "Only in $f"* ]] && ignored "${line##*: }"; then
      left_out=$((left_out + 1))
    else
      others+=("$line")
    fi
  done < <(diff -rq "$f" "$target" 2>&1)
  if ((${#others[@]} == 0)); then
    echo -n "restored ${ids[$i]} into a temporary folder: identical to $f"
    ((left_out == 0)) && echo || echo ", but for $left_out entries the ignore rules leave out"
  else
    same=0
    echo "restored ${ids[$i]}: it differs from $f (files changed since the backup?):"
    printf '%s\n' "${others[@]}" | head -n 10
  fi
done
echo "backup took $((took / 1000)).$(printf %03d $((took % 1000))) s; run this again to see an unchanged folder backed up"
echo "By hand: build/tavro snapshot create|ls and build/tavro restore, with --config-file \"$config\""
((same)) || fail "a restored copy differs from its source"

((start_agent)) || exit 0
./build/velmora-yedekleme --agent &
agent=$!
trap - EXIT
rm -rf "$restored"
for _ in $(seq 1 40); do
  conf="${XDG_CONFIG_HOME:-$HOME/.config}/Velmora Yedekleme"
  [ -f "$conf/ajan.json" ] && break
  sleep 0.25
done
cat <<MSG

The agent is running (pid $agent). Its endpoint file: $conf/ajan.json
Ask it for its state:
  port=\$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$conf/ajan.json")
  token=\$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$conf/ajan.json")
  curl -s -X POST -H "X-Token: \$token" -d '{}' http://127.0.0.1:\$port/state
Stop it:
  curl -s -X POST -H "X-Token: \$token" -d '{}' http://127.0.0.1:\$port/quit
MSG

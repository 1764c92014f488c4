#!/usr/bin/env bash
# Builds the program and starts the background agent, then shows how to reach
# its control API.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/velmora-yedekleme --agent &
for _ in $(seq 1 40); do
  data="${XDG_CONFIG_HOME:-$HOME/.config}/Velmora Yedekleme"
  [ -f "$data/ajan.json" ] && break
  sleep 0.25
done
cat <<MSG
The agent is running (pid $!). Its endpoint file: $data/ajan.json
Ask it for its state:
  port=\$(python3 -c 'import json,sys;print(json.load(open(sys.argv[1]))["port"])' "$data/ajan.json")
  token=\$(python3 -c 'import json,sys;print(json.load(open(sys.argv[1]))["token"])' "$data/ajan.json")
  curl -s -X POST -H "X-Token: \$token" -d '{}' http://127.0.0.1:\$port/state
Stop it:
  curl -s -X POST -H "X-Token: \$token" -d '{}' http://127.0.0.1:\$port/quit
MSG

#!/usr/bin/env bash
# Seeds a migrated graph for the benchmarks: seed_graph.sh URL NODES
set -euo pipefail
url=${1:?usage: seed_graph.sh URL NODES}
nodes=${2:?usage: seed_graph.sh URL NODES}
case $nodes in *[!0-9]*) echo "NODES must be a number" >&2; exit 2 ;; esac
psql=$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)
sed "s/{{NODES}}/$nodes/g" "$(dirname "$0")/seed_graph.sql" | "$psql" -q -v ON_ERROR_STOP=1 "$url"

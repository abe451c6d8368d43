#!/usr/bin/env bash
# Installs what is missing, builds Kestrow and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Includes must run down the layers src/README.md lists.
python3 scripts/check-includes.py
# The benchmarks are not tests: they build with scripts/bench.sh, which keeps
# the test command inside a small machine's time.
bash scripts/build.sh -DKESTROW_BUILD_BENCH="${KESTROW_BUILD_BENCH:-OFF}"
cd "${KESTROW_BUILD_DIR:-build}"
if [[ $(id -u) -ne 0 ]]; then
  echo "Running as $(id -un): the tests that need root (the OpenSSH test host with its test accounts," \
       "network namespaces, files given to another user) are counted as skipped; run as root to include them." >&2
fi
# Many tests wait on servers, displays and timers rather than the processor,
# so twice as many run at once as there are cores.
ctest --output-on-failure --parallel "$(( $(nproc) * 2 ))" --timeout 600 "$@"

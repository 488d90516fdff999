#!/usr/bin/env bash
# ./test.sh        the whole run (what CI runs): installs what is missing, checks the formatting
#                  and the layers and names of the read-mes, then builds and runs the tests three
#                  ways:
#   build/       gcc, the program as shipped, warnings as errors: every test (the main suite)
#   build-asan/  clang with AddressSanitizer and UndefinedBehaviorSanitizer: every test but the
#                long ones, and the parsers' fuzz targets for a short seeded run each
#   build-tsan/  gcc with ThreadSanitizer: the tests of code that runs threads of its own
# ./test.sh quick  the checks and the gcc build (with the licence check), and every test of
#                  build/ but the end-to-end runs (CTest labels "e2e" and "long"): the developer's
#                  run before a commit, a few minutes with ccache.
# QUORVEL_BUILD_DIR=DIR (default build) puts the three builds in DIR, DIR-asan and DIR-tsan.
# The checks (scripts/check-layers, scripts/check-readme-names) say what the read-mes promise: that
# each folder includes only what its README.md lets it use, and that every code name a read-me puts
# in backticks is still in the code. After the gcc build, scripts/check-licences says that no
# library the installed binaries load is GPL-only and that packaging/copyright lists each.
# A sanitizer report in any process, children included, fails the stage (scripts/sanitizers/).
# Every stage runs even when an earlier one failed. The stage times come after the main suite, which
# runs last, and its CTest summary is repeated to close the output.
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-all}
case $mode in
  all | quick) ;;
  *)
    echo "usage: $0 [quick]" >&2
    exit 2
    ;;
esac
build=${QUORVEL_BUILD_DIR:-build}
scripts/install-deps

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL=C.UTF-8
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-test-sh.XXXXXX")
trap 'rm -rf "$work"' EXIT

stage_names=()
stage_times=()
failed_stages=()
passed=0
failed=0

# stage NAME COMMAND...: runs the command, notes its time and whether it failed.
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "=== $name"
  "$@" || rc=$?
  stage_names+=("$name")
  stage_times+=($((SECONDS - start)))
  if [ $rc -ne 0 ]; then
    failed_stages+=("$name")
    echo "=== $name FAILED"
  fi
  return 0
}

# Adds CTest's counts from the summary line in the log $1 to the totals.
count_tests() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  local bad total
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  failed=$((failed + bad))
  passed=$((passed + total - bad))
}

# run_ctest LOG ARGS...: CTest with ARGS, its output also kept in LOG and counted.
run_ctest() {
  local log=$1 rc=0
  shift
  ctest --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log" || rc=$?
  count_tests "$log"
  return $rc
}

# check COMMAND...: one check, counted as one passed or failed.
check() {
  local rc=0
  "$@" || rc=$?
  if [ $rc -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  return $rc
}

check_format() {
  local rc=0
  local files
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=(git ls-files -z '*.cpp' '*.h')
  else
    files=(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0)
  fi
  "${files[@]}" | xargs -0 clang-format --dry-run --Werror || rc=$?
  if [ $rc -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "Formatting differs from .clang-format; fix with:"
    echo "  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i"
  fi
  return $rc
}

# Warnings are errors here, where they cost no build of their own.
gcc_build() {
  cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DQUORVEL_WERROR=ON &&
    cmake --build "$build" -j "$jobs"
}

# Fails, showing them, when sanitizer reports were written to $1.
no_reports() { # REPORTS-DIR
  local files
  files=$(find "$1" -type f | sort)
  [ -z "$files" ] && return 0
  echo "Sanitizer reports:"
  for f in $files; do
    echo "--- $f"
    cat "$f"
  done
  failed=$((failed + 1))
  return 1
}

# CTest under the sanitizers' options: every report ends its process and is also written to a
# file, so that one in a child process fails the stage even when its parent went on.
sanitized_ctest() { # NAME BUILD-DIR CTEST-ARGS...
  local name=$1 dir=$2 rc=0
  shift 2
  local reports=$work/$name-reports supp=$PWD/scripts/sanitizers
  mkdir -p "$reports"
  # Slow unwinding on malloc: Qt's libraries have no frame pointers, and the leak suppressions
  # name Qt's frames, which the fast unwinder does not reach.
  # intercept_tls_get_addr=0: clang 14's runtime misreads glibc 2.36's blocks of thread-local
  # storage of a loaded module (the mail-store module's keyring keeps one), and the leak checker's
  # tracer then crashes at the end of the process, reading a range that does not exist.
  local -x ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0:intercept_tls_get_addr=0:log_path=$reports/report"
  local -x LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  local -x UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report"
  # die_after_fork=0: QProcess starts its children through Qt's forkfd, after which the thread
  # sanitizer takes the parent for a forked child and would end it at its next thread start.
  local -x TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$supp/tsan.supp:log_path=$reports/report"
  run_ctest "$work/$name.log" --test-dir "$dir" "$@" || rc=$?
  no_reports "$reports" || rc=1
  return $rc
}

# The tests of the threads: the mail transport thread (every logon starts one), the split zip
# writer's compression pool, the exception notification service, the store events, and the
# OpenPGP work that a send pass spreads over threads (keyrings shared between them).
# The main window's tests are left out: Qt's image conversions hand work to Qt's thread pool,
# whose hand-overs the sanitizer cannot see in a Qt that was built without it.
tsan_tests=(tst_splitzip tst_exceptionnotifier tst_session tst_mailclient tst_storeevents
            tst_store tst_transport tst_postoffice tst_smtpimap tst_pgpmime tst_keybook
            tst_protectedmail tst_imapwatch)

# Line tables are all that the reports and the exception logger need; full debug information
# would double the compile time. DWARF 4: the exception logger's libdw (elfutils 0.188) misses
# the source lines of some functions in clang 14's DWARF 5. Clang for the address sanitizer, as libFuzzer comes with it; gcc
# for the thread sanitizer, as clang 14's fails a check of its own in every child that QProcess
# starts.
asan_build() {
  cmake -S . -B "$build-asan" -G Ninja "${launcher[@]}" -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -gdwarf-4 -DNDEBUG" \
        -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_FUZZ=ON &&
    cmake --build "$build-asan" -j "$jobs"
}
tsan_build() {
  cmake -S . -B "$build-tsan" -G Ninja "${launcher[@]}" -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DQUORVEL_SANITIZE=thread &&
    cmake --build "$build-tsan" -j "$jobs" --target "${tsan_tests[@]}"
}

tsan_regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"

stage "format" check_format
stage "layers (README May use)" check scripts/check-layers
stage "README code names" check scripts/check-readme-names
stage "build (gcc)" gcc_build
# What the package ships may link no GPL-only library, and its copyright names each it links.
stage "licences of linked libraries" check scripts/check-licences "$build"
if [ "$mode" = quick ]; then
  # The end-to-end runs take minutes each, the long ones many more: the whole run has them.
  stage "tests (gcc, no e2e)" run_ctest "$work/main.log" --test-dir "$build" -LE "e2e|long"
else
  stage "build (clang, asan+ubsan, fuzz)" asan_build
  stage "fuzz short runs (asan+ubsan)" run_ctest "$work/fuzz.log" --test-dir "$build-asan" -L fuzz
  # The crash, disk-full and backlog runs (label "long") run in the main suite only: they kill and
  # restart the program hundreds of times, which the sanitizers would make several times slower.
  stage "tests (asan+ubsan)" sanitized_ctest asan "$build-asan" -LE "fuzz|long"
  stage "build (gcc, tsan, threaded tests)" tsan_build
  stage "threaded tests (tsan)" sanitized_ctest tsan "$build-tsan" -R "$tsan_regex"
  stage "tests (gcc)" run_ctest "$work/main.log" --test-dir "$build"
fi

echo
echo "Stage times:"
total=0
for i in "${!stage_names[@]}"; do
  printf '  %-40s %4d:%02d\n' "${stage_names[$i]}" $((stage_times[i] / 60)) $((stage_times[i] % 60))
  total=$((total + stage_times[i]))
done
printf '  %-40s %4d:%02d\n' "total" $((total / 60)) $((total % 60))
echo "  all stages: $passed tests and checks passed, $failed failed"
for s in "${failed_stages[@]}"; do
  echo "  FAILED: $s"
done
echo
# The main suite's own summary, last.
sed -n '/tests passed, /,$p' "$work/main.log"
[ ${#failed_stages[@]} -eq 0 ]

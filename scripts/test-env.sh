# Sourced by dev.sh (and by anyone running ctest by hand): sanitizer settings
# for the test runs. The project's fatal-signal handler is under test, so the
# sanitizers keep their own handlers for those signals out of its way.
export ASAN_OPTIONS=${ASAN_OPTIONS:-handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=1:allow_user_segv_handler=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0}
# The ThreadSanitizer run always reads the tree's suppressions (the reports
# that are known and why each is not a fault); options given by the caller
# come after them.
NIMB_TSAN_SUPP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/testing/tsan.supp"
export TSAN_OPTIONS="suppressions=$NIMB_TSAN_SUPP:${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

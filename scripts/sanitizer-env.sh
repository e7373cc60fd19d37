# Sourced by test.sh and repeat-tests.sh: the sanitizers' run-time options and
# the suites the ThreadSanitizer build runs (the tests of the session, its
# passes and the model's background runs: their threads are what that build is
# for). Run from the project's root.

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/Tests/tsan.supp"

tsan_suites=(FennikSessionTest SessionAnalysisTest LocalAlignmentTest StackTest FrameProcessorTest FramesInFlight BatchRun
  DefaultsStoreTest ObserverListTest AIPrefsTest ModelPersistenceTest
  BatchTest ModelRuns ModelRaces ModelCalibration ModelInspection ModelOutput ModelBatch ModelAdvisor)
tsan_pattern="^($(IFS='|'; echo "${tsan_suites[*]}"))\\."

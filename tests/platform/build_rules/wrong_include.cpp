// Compiled only by the tests that show the build refusing it: WRONG_HEADER names a header that
// the target may not reach.
#include WRONG_HEADER

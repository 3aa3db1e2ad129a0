/* Provides neededValue, returning 7, with default visibility so it can be exported from a shared
   library. */
__attribute__((visibility("default"))) int neededValue(void) { return 7; }

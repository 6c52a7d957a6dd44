// Compiled with -DHEADER="unit/header.h" and a library's include path.
#include HEADER

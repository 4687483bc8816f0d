/* Old name for the memory functions of string.h. */
#include <string.h>

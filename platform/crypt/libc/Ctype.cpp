// ASCII character classes; firmware has no locales.
#include <ctype.h>

extern "C" {

// Classifies and converts characters by plain comparisons with ASCII ranges instead of a table.
// Negative values such as EOF and values above 0x7F are therefore valid input: they belong to no
// class and pass through the case conversions unchanged.
int isdigit(int C) { return C >= '0' && C <= '9'; }
int islower(int C) { return C >= 'a' && C <= 'z'; }
int isupper(int C) { return C >= 'A' && C <= 'Z'; }
int isalpha(int C) { return islower(C) || isupper(C); }
int isalnum(int C) { return isalpha(C) || isdigit(C); }
int isxdigit(int C) { return isdigit(C) || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F'); }
// The range from tab to carriage return covers codes 9 to 13.
int isspace(int C) { return C == ' ' || (C >= '\t' && C <= '\r'); }
int iscntrl(int C) { return (C >= 0 && C < 0x20) || C == 0x7F; }
int isprint(int C) { return C >= 0x20 && C < 0x7F; }
int isgraph(int C) { return C > 0x20 && C < 0x7F; }
int ispunct(int C) { return isgraph(C) && !isalnum(C); }
int tolower(int C) { return isupper(C) ? C - 'A' + 'a' : C; }
int toupper(int C) { return islower(C) ? C - 'a' + 'A' : C; }

}  // extern "C"

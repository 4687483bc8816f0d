// The HII database and string protocols, as the entry point located them.
#include "Library/HiiLib.h"

EFI_HII_DATABASE_PROTOCOL *gHiiDatabase = nullptr;
EFI_HII_STRING_PROTOCOL *gHiiString = nullptr;

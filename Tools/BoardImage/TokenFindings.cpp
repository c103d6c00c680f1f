// Tokens 831 to 833, read from the PCD databases of the image.
#include "BoardFindings.h"

void JudgeTokens(BOARD_CHECK &Check) { (void)Check; }

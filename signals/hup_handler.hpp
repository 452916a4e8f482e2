// The signal report that varnet and tolvane share: one line with the number of the signal being
// handled and, by that number alone, the child it hopes the signal came from.
#pragma once

void hup_handler(int sig);

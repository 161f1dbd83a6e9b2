// Moodwell: detects the state of the user's session once through the state publisher module,
// publishes it on the bus and ends. Takes no arguments.
#include "programs/envhost/MoodwellEntry.h"

int main() {
    try {
        return wWinMain(nullptr, nullptr, nullptr, 0);
    } catch (...) {
        return -1;
    }
}

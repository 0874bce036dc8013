// Catwright DEVICE MODE IN OUT DISPLAY: the directory tool the application starts.
#include "catwright/catwright.h"

int main(int argc, char** argv)
{
    return catwright::catwrightMain(std::vector<std::string>(argv + 1, argv + argc));
}

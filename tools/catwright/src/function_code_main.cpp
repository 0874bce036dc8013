// catwright-fn CODE DEVICE ...: the directory tool's function-code command line.
#include "catwright/catwright.h"

int main(int argc, char** argv)
{
    return catwright::functionCodeMain(std::vector<std::string>(argv + 1, argv + argc));
}

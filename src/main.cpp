#include "core/app.hpp"

int main() { return kelo::program_main(); }

#include "runtime/server.hpp"

int main(int argc, char** argv) { return qv::serverMain(argc, argv); }

/*
 * Hands the command line to RunProcess, whose result becomes the exit status.
 */
#include "app/StartUp.h"

int main(int argc, char** argv) { return Zorvan::RunProcess(argc, argv); }

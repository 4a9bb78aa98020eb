/*
 * Passes the command line to mirvo::run and returns its result.
 */
#include "app.h"

int main(int argc, char** argv) { return mirvo::run(argc, argv); }

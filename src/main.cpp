#include "app/entry.h"

int main(int argc, char** argv) { return quillery::app::run(argc, argv); }

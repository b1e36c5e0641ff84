/*
 * Defines ProgramPath, the process's argument 0, empty until assigned.
 */
#include "core/cafestate.h"

QByteArray ProgramPath;

/*
 * Exports the marked symbols while building the library, imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(VANDRA_TARROW_LIBRARY)
#define VANDRA_TARROW_EXPORT Q_DECL_EXPORT
#else
#define VANDRA_TARROW_EXPORT Q_DECL_IMPORT
#endif

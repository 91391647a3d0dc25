/*
 * Exports marked symbols while the library is built, imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(VANDRASYNC_LIBRARY)
#define VANDRASYNC_EXPORT Q_DECL_EXPORT
#else
#define VANDRASYNC_EXPORT Q_DECL_IMPORT
#endif

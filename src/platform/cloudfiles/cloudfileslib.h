/*
 * With CLOUDFILES_LIBRARY defined, keeps marked declarations exported even under
 * -fvisibility=hidden.
 */
#pragma once

#if defined(CLOUDFILES_LIBRARY)
#define CLOUDFILES_EXPORT __attribute__((visibility("default")))
#else
#define CLOUDFILES_EXPORT
#endif

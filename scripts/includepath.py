"""What the layer checks read from an #include line.

An include is judged by the file it names. A path with a "." or ".." segment, or an absolute one, can name a
file anywhere (out of its folder, out of src) while reading like a path of the layer it starts in, so the
checks refuse it outright instead of guessing where it lands.
"""

import re

# Quoted and angle-bracket includes alike.
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)')


def included_path(line):
    """The path an #include line names, or None for any other line."""
    match = INCLUDE.match(line)
    return (match.group(1) or match.group(2)) if match else None


def steps_around(included):
    """Why the path may not be used as it stands, or None when it names a file by its plain path."""
    if included.startswith("/"):
        return "an absolute path"
    if any(segment in (".", "..") for segment in included.split("/")):
        return "a '.' or '..' segment"
    return None

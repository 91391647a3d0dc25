"""Modules that use each other both ways, shared by check-sync-layers and check-gui-layers.

A module is a header with its .cpp (a/b.h and a/b.cpp are the module a/b); it uses another when its header or
.cpp includes the other's header. Modules must use each other one way only, also through others.
"""

import collections
import os


def module_of(relative_path):
    return os.path.splitext(relative_path)[0]


def module_groups(edges):
    """The groups of two or more modules that reach each other through their includes, each sorted.

    edges are (including file, included file) pairs."""
    uses = collections.defaultdict(set)
    for source, target in edges:
        if module_of(source) != module_of(target):
            uses[module_of(source)].add(module_of(target))
    modules = sorted(set(uses) | {target for targets in uses.values() for target in targets})
    # Tarjan's algorithm, without recursion.
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    for root in modules:
        if root in index:
            continue
        work = [(root, iter(sorted(uses[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            module, targets = work[-1]
            target = next(targets, None)
            if target is not None:
                if target not in index:
                    index[target] = low[target] = len(index)
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(sorted(uses[target]))))
                elif target in on_stack:
                    low[module] = min(low[module], index[target])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[module])
            if low[module] == index[module]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == module:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return sorted(groups)


def group_problems(edges, known_groups):
    """Messages for each group not within a known one, and for each known group whose modules no longer form one."""
    groups = module_groups(edges)
    problems = []
    for group in groups:
        if not any(set(group) <= known for known in known_groups):
            problems.append("modules that use each other both ways: " + ", ".join(group))
    for known in known_groups:
        if not any(set(group) <= known for group in groups):
            problems.append(
                f"{', '.join(sorted(known))} no longer use each other both ways: take them out of KNOWN_MODULE_GROUPS")
    return problems

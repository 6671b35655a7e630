#!/usr/bin/env python3
"""Writes dual_mesh_arms.urdf and its meshes: a torso with two 7-joint arms whose links carry
several mesh geometries each (a rounded convex link body, a flange ring and a non-convex bracket),
the stress fixture of the collision benchmarks and tests. Run from this folder."""
import math
import struct


def write_stl(path, triangles):
    with open(path, "wb") as f:
        f.write(b"dual_mesh_arms fixture".ljust(80, b" "))
        f.write(struct.pack("<I", len(triangles)))
        for a, b, c in triangles:
            u = [b[i] - a[i] for i in range(3)]
            v = [c[i] - a[i] for i in range(3)]
            n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
            length = math.sqrt(sum(x * x for x in n)) or 1.0
            f.write(struct.pack("<3f", *[x / length for x in n]))
            for p in (a, b, c):
                f.write(struct.pack("<3f", *p))
            f.write(struct.pack("<H", 0))


def capsule(radius, length, rings=6, segments=12):
    """Rounded rod along z from 0 to length: hemispherical caps, convex."""
    rows = []
    for k in range(rings + 1):  # bottom cap
        phi = -math.pi / 2 + (math.pi / 2) * k / rings
        rows.append((radius * math.cos(phi), radius * math.sin(phi)))
    for k in range(rings + 1):  # top cap
        phi = (math.pi / 2) * k / rings
        rows.append((radius * math.cos(phi), length + radius * math.sin(phi)))
    return revolve(rows, segments)


def revolve(profile, segments):
    """Surface of revolution of (r, z) points about z; r = 0 at both ends closes it."""
    tris = []
    ring = lambda r, z: [(r * math.cos(2 * math.pi * s / segments), r * math.sin(2 * math.pi * s / segments), z)
                         for s in range(segments)]
    rings = [ring(r, z) for r, z in profile]
    for i in range(len(rings) - 1):
        lo, hi = rings[i], rings[i + 1]
        for s in range(segments):
            t = (s + 1) % segments
            if profile[i][0] > 1e-12:
                tris.append((lo[s], lo[t], hi[t]))
            if profile[i + 1][0] > 1e-12:
                tris.append((lo[s], hi[t], hi[s]))
    return tris


def ring_flange(outer, inner, height, segments=16):
    """A flat ring (washer) around z, centred at z = 0: closed and not convex."""
    h = height / 2
    tris = []
    for s in range(segments):
        a0 = 2 * math.pi * s / segments
        a1 = 2 * math.pi * (s + 1) / segments
        p = lambda r, a, z: (r * math.cos(a), r * math.sin(a), z)
        o0b, o1b, o0t, o1t = p(outer, a0, -h), p(outer, a1, -h), p(outer, a0, h), p(outer, a1, h)
        i0b, i1b, i0t, i1t = p(inner, a0, -h), p(inner, a1, -h), p(inner, a0, h), p(inner, a1, h)
        tris += [(o0b, o1b, o1t), (o0b, o1t, o0t)]  # outer wall
        tris += [(i0b, i1t, i1b), (i0b, i0t, i1t)]  # inner wall
        tris += [(o0t, o1t, i1t), (o0t, i1t, i0t)]  # top
        tris += [(o0b, i1b, o1b), (o0b, i0b, i1b)]  # bottom
    return tris


def bracket(size, thickness):
    """An L-shaped bracket in the x-z plane, extruded along y: closed and not convex."""
    s, t = size, thickness
    outline = [(0, 0), (s, 0), (s, t), (t, t), (t, s), (0, s)]  # (x, z), counter-clockwise
    y0, y1 = -s / 2, s / 2
    tris = []
    n = len(outline)
    for i in range(n):
        (xa, za), (xb, zb) = outline[i], outline[(i + 1) % n]
        tris += [((xa, y0, za), (xb, y0, zb), (xb, y1, zb)), ((xa, y0, za), (xb, y1, zb), (xa, y1, za))]
    # end caps: two rectangles of the L on each side
    for y, flip in ((y0, True), (y1, False)):
        for quad in (((0, 0), (s, 0), (s, t), (0, t)), ((0, t), (t, t), (t, s), (0, s))):
            a, b, c, d = [(x, y, z) for x, z in quad]
            pair = [(a, c, b), (a, d, c)] if flip else [(a, b, c), (a, c, d)]
            tris += pair
    return tris


def main():
    write_stl("meshes/link_body.stl", capsule(0.045, 0.2))
    write_stl("meshes/flange.stl", ring_flange(0.06, 0.035, 0.02))
    write_stl("meshes/bracket.stl", bracket(0.08, 0.02))
    write_stl("meshes/torso.stl", capsule(0.12, 0.35, rings=8, segments=16))

    inertial = ('<inertial><mass value="0.5"/><inertia ixx="0.002" ixy="0" ixz="0" iyy="0.002" '
                'iyz="0" izz="0.002"/></inertial>')

    def mesh(name, xyz, rpy, scale=1.0):
        return (f'<collision><origin xyz="{xyz}" rpy="{rpy}"/><geometry><mesh filename="meshes/{name}.stl" '
                f'scale="{scale} {scale} {scale}"/></geometry></collision>')

    out = ['<?xml version="1.0"?>',
           '<!-- Written by make_dual_mesh_arms.py. A torso on a yaw joint with two seven-joint arms',
           '     reaching forward (x), 0.22 m between joints; every arm link carries a rounded body, a flange ring and a',
           '     bracket mesh, so the self-collision pairs are many and mesh against mesh. -->',
           '<robot name="dual_mesh_arms">',
           f'<link name="base_link">{inertial}</link>',
           f'<link name="torso">{inertial}{mesh("torso", "0 0 0.05", "0 0 0")}'
           f'{mesh("flange", "0 0 0.62", "0 0 0", 1.6)}</link>',
           '<joint name="torso_yaw" type="revolute"><parent link="base_link"/><child link="torso"/>'
           '<origin xyz="0 0 0.1"/><axis xyz="0 0 1"/><limit lower="-1.5" upper="1.5" velocity="1.5" effort="50"/></joint>']
    axes = ["0 1 0", "1 0 0", "0 0 1", "0 1 0", "1 0 0", "0 1 0", "1 0 0"]
    offsets = ["0 {y} 0.5"] + ["0.22 0 0"] * 6
    for side, sign in (("l", 1), ("r", -1)):
        parent = "torso"
        for k in range(7):
            link = f"{side}_link{k + 1}"
            # the rounded body along the link (x), a flange at its root and a bracket at its end
            geoms = (mesh("link_body", "0.03 0 0", "0 1.5708 0", 0.75)
                     + mesh("flange", "0.01 0 0", "0 1.5708 0", 0.9)
                     + mesh("bracket", f"0.12 {0.02 * sign} 0.03", "0 0 0", 0.8))
            out.append(f'<link name="{link}">{inertial}{geoms}</link>')
            xyz = offsets[k].format(y=0.24 * sign)
            out.append(f'<joint name="{side}_joint{k + 1}" type="revolute"><parent link="{parent}"/>'
                       f'<child link="{link}"/><origin xyz="{xyz}"/><axis xyz="{axes[k]}"/>'
                       '<limit lower="-2.5" upper="2.5" velocity="2.0" effort="50"/></joint>')
            parent = link
        out.append(f'<link name="{side}_tcp"/>')
        out.append(f'<joint name="{side}_tcp_joint" type="fixed"><parent link="{parent}"/>'
                   f'<child link="{side}_tcp"/><origin xyz="0.2 0 0"/></joint>')
    out.append("</robot>")
    with open("dual_mesh_arms.urdf", "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

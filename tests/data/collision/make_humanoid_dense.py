#!/usr/bin/env python3
"""Writes humanoid_dense.urdf: the romeo_laas_small humanoid of ../robots with the collision
geometry of the humanoid_upper fixture's kinds added to its own: every limb cylinder keeps a
sphere at each end and a box at its middle, the torso a chest mesh, each forearm a link mesh,
each hand a non-convex bracket and each foot a sole box (the meshes are those of dual_mesh_arms).
1,000+ pairs once neighbours are excluded: the dense collision floor runs. Run from this folder."""
import re

SOURCE = "../robots/romeo_laas_small/romeo_laas_small.urdf"


def col(geom, xyz="0 0 0", rpy="0 0 0"):
    return ('<collision><origin xyz="%s" rpy="%s"/><geometry>%s</geometry></collision>'
            % (xyz, rpy, geom))


def box(x, y, z): return '<box size="%g %g %g"/>' % (x, y, z)
def sph(r): return '<sphere radius="%g"/>' % r
def mesh(name, s): return '<mesh filename="dual_mesh_arms/meshes/%s.stl" scale="%g %g %g"/>' % (name, s, s, s)


# Meshes by the collision link they join (the link's own shape is a cylinder along its z).
MESHES = {
    "TorsoCollision_shape": [col(mesh("torso", 0.6), "0 0 -0.14")],
    "LElbowYawCollision_shape": [col(mesh("link_body", 1.0), "0 0 -0.1")],
    "RElbowYawCollision_shape": [col(mesh("link_body", 1.0), "0 0 -0.1")],
    "LWristPitchSphereCollision_shape": [col(mesh("bracket", 0.8), "0 0 0")],
    "RWristPitchSphereCollision_shape": [col(mesh("bracket", 0.8), "0 0 0")],
    "LAnkleRollCollision_shape": [col(box(0.04, 0.08, 0.2), "0 0 0")],
    "RAnkleRollCollision_shape": [col(box(0.04, 0.08, 0.2), "0 0 0")],
}

text = open(SOURCE).read()
link = re.compile(r'(<link name="([^"]+Collision_shape)">)(.*?)(</link>)', re.S)


def densify(m):
    head, name, body, tail = m.groups()
    extra = []
    c = re.search(r'<cylinder radius="([^"]+)" length="([^"]+)"', body)
    if c:
        r, length = float(c.group(1)), float(c.group(2))
        extra += [col(sph(0.8 * r), "0 0 %g" % (0.5 * length)),
                  col(sph(0.8 * r), "0 0 %g" % (-0.5 * length)),
                  col(box(1.2 * r, 1.2 * r, 0.3 * length))]
    extra += MESHES.get(name, [])
    return head + body + "".join(extra) + tail


out = link.sub(densify, text.split("\n", 1)[1])  # past the source's own header comment
out = out.replace('<robot name="RomeoH37"', '<robot name="humanoid_dense"', 1)
open("humanoid_dense.urdf", "w").write(
    "<!-- Written by make_humanoid_dense.py from " + SOURCE + " (BSD, see its folder): its joints,\n"
    "     inertias, limits and collision elements, with collision elements added. -->\n" + out)

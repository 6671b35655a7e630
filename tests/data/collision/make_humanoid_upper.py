#!/usr/bin/env python3
"""Writes humanoid_upper.urdf: a humanoid-like upper body (pelvis with thighs, waist yaw and pitch,
chest mesh and head, two seven-joint arms) with primitive and mesh collision geometry, the
fixture of the collision floor runs. The meshes are those of dual_mesh_arms. Run from this folder."""


I = '<inertial><mass value="0.5"/><inertia ixx="0.002" ixy="0" ixz="0" iyy="0.002" iyz="0" izz="0.002"/></inertial>'
def col(geom, xyz="0 0 0", rpy="0 0 0"):
    return '<collision><origin xyz="%s" rpy="%s"/><geometry>%s</geometry></collision>' % (xyz, rpy, geom)
def box(x, y, z): return '<box size="%g %g %g"/>' % (x, y, z)
def cyl(r, l): return '<cylinder radius="%g" length="%g"/>' % (r, l)
def sph(r): return '<sphere radius="%g"/>' % r
def mesh(name, s): return '<mesh filename="dual_mesh_arms/meshes/%s.stl" scale="%g %g %g"/>' % (name, s, s, s)
def joint(name, parent, child, xyz, axis, lo, hi, vel, kind="revolute"):
    return ('<joint name="%s" type="%s"><parent link="%s"/><child link="%s"/><origin xyz="%s"/>'
            '<axis xyz="%s"/><limit lower="%g" upper="%g" velocity="%g" effort="30"/></joint>') % (
                name, kind, parent, child, xyz, axis, lo, hi, vel)
def link(name, *cols): return '<link name="%s">%s%s</link>' % (name, I, "".join(cols))
L = ['<?xml version="1.0"?>',
     '<!-- A humanoid-like upper body for the collision floor runs: a pelvis with two thighs, a waist',
     '     (yaw, pitch) carrying a chest mesh and a head, and two seven-joint arms hanging from the',
     '     shoulders. Primitives (boxes, spheres, cylinders) and meshes (the chest, the forearms and a',
     '     non-convex bracket on each hand, from dual_mesh_arms/meshes): 16 joints. -->',
     '<robot name="humanoid_upper">',
     link("pelvis", col(box(0.2, 0.3, 0.12)), col(cyl(0.07, 0.3), "0 0.1 -0.23"), col(cyl(0.07, 0.3), "0 -0.1 -0.23")),
     link("waist", col(cyl(0.07, 0.04), "0 0 0.03")),
     joint("waist_yaw", "pelvis", "waist", "0 0 0.1", "0 0 1", -1.0, 1.0, 1.5),
     link("chest", col(mesh("torso", 1.0), "0 0 0.08"), col(sph(0.09), "0.01 0 0.68")),
     joint("waist_pitch", "waist", "chest", "0 0 0.08", "0 1 0", -0.4, 0.6, 1.5)]
for side, s in (("l", 1), ("r", -1)):
    L += [link(side + "_shoulder", col(sph(0.055))),
          joint(side + "_shoulder_pitch", "chest", side + "_shoulder", "0 %g 0.36" % (0.27 * s), "0 1 0", -2.5, 1.5, 2),
          link(side + "_shoulder_roll_link"),
          joint(side + "_shoulder_roll", side + "_shoulder", side + "_shoulder_roll_link", "0 0 0", "1 0 0",
                -1.6 if s > 0 else -0.3, 0.3 if s > 0 else 1.6, 2),
          link(side + "_upper_arm", col(cyl(0.045, 0.18), "0 0 -0.19")),
          joint(side + "_shoulder_yaw", side + "_shoulder_roll_link", side + "_upper_arm", "0 0 0", "0 0 1", -2.0, 2.0, 2),
          link(side + "_forearm", col(mesh("link_body", 0.85), "0 0 -0.045", "3.14159265 0 0")),
          joint(side + "_elbow", side + "_upper_arm", side + "_forearm", "0 0 -0.3", "0 1 0", -2.4, 0.0, 2),
          link(side + "_wrist_yaw_link", col(sph(0.02))),
          joint(side + "_wrist_yaw", side + "_forearm", side + "_wrist_yaw_link", "0 0 -0.29", "0 0 1", -2.0, 2.0, 2.5),
          link(side + "_wrist_pitch_link"),
          joint(side + "_wrist_pitch", side + "_wrist_yaw_link", side + "_wrist_pitch_link", "0 0 0", "0 1 0", -1.2, 1.2, 2.5),
          link(side + "_hand", col(box(0.05, 0.08, 0.1), "0 0 -0.1"), col(mesh("bracket", 0.8), "0.03 0 -0.12")),
          joint(side + "_wrist_roll", side + "_wrist_pitch_link", side + "_hand", "0 0 0", "1 0 0", -1.2, 1.2, 2.5),
          '<link name="%s_tcp"/>' % side,
          '<joint name="%s_tcp_joint" type="fixed"><parent link="%s_hand"/><child link="%s_tcp"/><origin xyz="0 0 -0.17"/></joint>' % (side, side, side)]
L.append("</robot>")
open("humanoid_upper.urdf", "w").write("\n".join(L) + "\n")

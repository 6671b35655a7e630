// Main example: loads the bundled 7-DoF arm, prints its structure and a few frame poses.
#include <cstdio>
#include <exception>
#include <string>

#include "soravel/rigid_body/rigid_body.hpp"
#include "soravel/version.hpp"

namespace rb = soravel::rigid_body;

namespace {

void print_poses(const rb::Model& model, rb::Data& data, const Eigen::VectorXd& q) {
  rb::forward_kinematics(model, data, q);
  rb::update_frame_placements(model, data);
  for (const char* name : {"link2", "link4", "link6", "tool"}) {
    const rb::SE3& M = data.oMf[model.find_frame(name, rb::BODY)];
    const rb::Vector4d quat = rb::quaternion_from_matrix(M.rotation());
    std::printf("  %-6s p = (% .4f, % .4f, % .4f)  quat xyzw = (% .4f, % .4f, % .4f, % .4f)\n", name,
                M.translation().x(), M.translation().y(), M.translation().z(), quat(0), quat(1),
                quat(2), quat(3));
  }
}

}  // namespace

int main() {
  std::printf("soravel %s\n", soravel::version());
  const std::string path = std::string(SORAVEL_EXAMPLES_DIR) + "/robots/sora_arm7/sora_arm7.urdf";
  try {
    const rb::Model model = rb::build_model_from_urdf(path, false);
    std::printf("robot %s (%s): nq %d, nv %d, %d joints with the universe, %d frames, %.2f kg\n",
                model.name.c_str(), path.c_str(), model.nq, model.nv, model.njoints, model.nframes,
                rb::total_mass(model));

    std::printf("\njoints:\n");
    for (int j = 1; j < model.njoints; ++j) {
      const rb::JointModel& jm = model.joints[j];
      std::printf("  %2d %-8s %-20s parent %-8s q[%d] limits [% .2f, % .2f] rad, %.1f rad/s, %.0f N m\n",
                  j, model.names[j].c_str(), rb::short_name(jm.kind).c_str(),
                  model.names[model.parents[j]].c_str(), jm.idx_q,
                  model.lower_position_limit(jm.idx_q), model.upper_position_limit(jm.idx_q),
                  model.velocity_limit(jm.idx_v), model.effort_limit(jm.idx_v));
    }

    std::printf("\nframes:\n");
    for (int f = 0; f < model.nframes; ++f) {
      const rb::Frame& frame = model.frames[f];
      std::printf("  %2d %-12s %-11s on joint %-8s\n", f, frame.name.c_str(),
                  rb::frame_type_name(frame.type), model.names[frame.parent_joint].c_str());
    }

    rb::Data data(model);
    const Eigen::VectorXd q0 = rb::neutral(model);
    std::printf("\nframe poses at the neutral configuration:\n");
    print_poses(model, data, q0);

    Eigen::VectorXd q1(model.nq);
    q1 << 0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2;
    std::printf("\nframe poses at q = (0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2):\n");
    print_poses(model, data, q1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soravel_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}

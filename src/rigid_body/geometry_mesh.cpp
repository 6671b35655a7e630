// Mesh files (through assimp) and URDF mesh file names.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "soravel/rigid_body/geometry.hpp"

namespace soravel::rigid_body {

namespace {

bool file_exists(const std::string& path) {
  // With an error code, the query returns false on failure instead of throwing, so an unreadable
  // path counts as not found.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Under the package directory; an empty directory means the current one.
std::string under(const std::string& package_dir, const std::string& rest) {
  if (package_dir.empty()) return rest;
  if (package_dir.back() == '/') return package_dir + rest;  // the root, "/"
  return package_dir + "/" + rest;
}

// Triangle indices count from the start of the whole vertex list, not from the mesh they came
// from, so vertices may only be appended.
struct MeshBuffers {
  std::vector<Eigen::Vector3d> vertices;
  std::vector<CollisionShape::Triangle> triangles;
};

// The meshes of one node, without its children.
void add_meshes(const aiScene& scene, const aiNode& node, const aiMatrix4x4& transform,
                const Eigen::Vector3d& scale, MeshBuffers& out) {
  for (unsigned m = 0; m < node.mNumMeshes; ++m) {
    if (node.mMeshes[m] >= scene.mNumMeshes) continue;
    const aiMesh* mesh = scene.mMeshes[node.mMeshes[m]];
    if (mesh == nullptr) continue;
    // Taken before this mesh's vertices go in. After a first mesh of 8 vertices, base is 8 and the
    // face (0, 1, 2) of the second becomes (8, 9, 10).
    const int base = static_cast<int>(out.vertices.size());
    for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
      const aiVector3D p = transform * mesh->mVertices[i];
      // The scale comes after the node transform, so it acts along the axes of the gathered mesh
      // and not along those of the node.
      out.vertices.emplace_back(scale.x() * p.x, scale.y() * p.y, scale.z() * p.z);
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices != 3) continue;  // points and lines carry no surface
      out.triangles.push_back({base + static_cast<int>(face.mIndices[0]),
                               base + static_cast<int>(face.mIndices[1]),
                               base + static_cast<int>(face.mIndices[2])});
    }
  }
}

// The transform passed in already contains the node's own; each child's is multiplied on the right
// on the way down.
void collect(const aiScene& scene, const aiNode& node, const aiMatrix4x4& transform,
             const Eigen::Vector3d& scale, MeshBuffers& out) {
  add_meshes(scene, node, transform, scale, out);
  for (unsigned c = 0; c < node.mNumChildren; ++c) {
    const aiNode* child = node.mChildren[c];
    if (child != nullptr) collect(scene, *child, transform * child->mTransformation, scale, out);
  }
}

}  // namespace

std::shared_ptr<CollisionShape> load_mesh(const std::string& path, const Eigen::Vector3d& scale) {
  if (!scale.allFinite()) throw std::invalid_argument("mesh scale is not finite for " + path);
  // The importer owns the scene, so it has to live until the buffers are filled.
  Assimp::Importer importer;
  // Keeps the coordinates as the Collada file gives them, without a turn for its declared up axis.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_COLLADA_IGNORE_UP_DIRECTION, true);
  // Works together with the sort by primitive type below, which drops the kinds named here.
  importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_LINE | aiPrimitiveType_POINT);
  importer.SetPropertyBool(AI_CONFIG_PP_FD_REMOVE, true);
  const aiScene* scene =
      importer.ReadFile(path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                  aiProcess_SortByPType | aiProcess_FindDegenerates);
  if (scene == nullptr) {
    throw std::invalid_argument("cannot load mesh " + path + ": " + importer.GetErrorString());
  }
  if (scene->mRootNode == nullptr || scene->mNumMeshes == 0) {
    throw std::invalid_argument("mesh file " + path + " holds no mesh");
  }
  // Meshes on the root take its transform; below it, the transforms from the root's children
  // down (the root's own transform is left out there).
  MeshBuffers buffers;
  const aiNode& root = *scene->mRootNode;
  add_meshes(*scene, root, root.mTransformation, scale, buffers);
  for (unsigned c = 0; c < root.mNumChildren; ++c) {
    const aiNode* child = root.mChildren[c];
    // With a root shifted by (1, 0, 0) and a child shifted by (0, 2, 0), the child's origin lands
    // at (0, 2, 0), not (1, 2, 0).
    if (child != nullptr) collect(*scene, *child, child->mTransformation, scale, buffers);
  }
  if (buffers.triangles.empty()) throw std::invalid_argument("mesh file " + path + " holds no triangle");
  try {
    return CollisionShape::mesh(std::move(buffers.vertices), std::move(buffers.triangles));
  } catch (const std::invalid_argument& e) {
    // The shape builder does not know the file, so its message is rethrown with the path in front.
    throw std::invalid_argument("mesh file " + path + ": " + e.what());
  }
}

std::string resolve_mesh_path(const std::string& filename, const std::string& package_dir) {
  if (filename.empty()) throw std::invalid_argument("empty mesh file name");
  const std::size_t sep = filename.find("://");
  if (sep != std::string::npos) {
    const std::string scheme = filename.substr(0, sep);
    const std::string rest = filename.substr(sep + 3);
    if (scheme == "package" || scheme == "model") {
      const std::string candidate = under(package_dir, rest);
      if (file_exists(candidate)) return candidate;
      throw std::invalid_argument("mesh " + filename + " not found (looked for " + candidate + ")");
    }
    if (scheme == "file") return rest;
    throw std::invalid_argument("mesh " + filename + ": unsupported scheme '" + scheme + "'");
  }
  if (filename.front() == '/') return filename;
  const std::string candidate = under(package_dir, filename);
  if (file_exists(candidate)) return candidate;
  throw std::invalid_argument("mesh " + filename + " not found (looked for " + candidate + ")");
}

}  // namespace soravel::rigid_body

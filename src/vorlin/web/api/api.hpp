#pragma once
// The image endpoints: each decodes its request, calls one operation of the task manager it is
// given and writes the answer. They hold no state of their own.
//
// A body that fails to decode is answered 400 with an empty body and the decoder's text as the
// request's error line; the manager is not called then.

#include <string>

#include "vorlin/task/task_image.hpp"
#include "vorlin/task/task_manager.hpp"
#include "vorlin/util/memory_budget.hpp"
#include "vorlin/web/http/context.hpp"

namespace vorlin::web {

// POST /include {"paths":[...]}: the images this call registered, as {"files":[...]}. With the
// query "listing=under" instead every registered image whose path is one of the paths (cleaned)
// or lies below one, as GET /images lists them, as {"files":[...],"listing":"under"}.
void Include(Context& ctx, task::TaskManager& manager);
// GET /images: every registered image, as {"files":[...]}. It lists; the name is the one the
// design shared with the front-end gives this handler. With the query "detail=1" each image
// also carries how it stands (see AppendImageDetailJson).
void RegisterImages(Context& ctx, task::TaskManager& manager);
// POST /compress {"ids":[...],"option":{...}}: queues the images (all for no IDs); {"ack":true}.
void Compress(Context& ctx, task::TaskManager& manager);
// POST /remove {"ids":[...]}: {"success":true}.
void Remove(Context& ctx, task::TaskManager& manager);
// POST /restore {"ids":[...],"moveEditsAside":false}: {"success":true}. An image whose result
// the user changed stays compressed unless "moveEditsAside" moves the edit beside it.
void Restore(Context& ctx, task::TaskManager& manager);
// GET /kept: {"kept":[{"id","modified","path","size"}...]}, the originals kept aside, oldest first.
void ListKept(Context& ctx, task::TaskManager& manager);
// POST /kept/restore {"ids":[...]}: puts each back at its path, or beside it when that is taken;
// {"failed":[{"error","id"}...],"restored":[{"id","path"}...]}.
void RestoreKept(Context& ctx, task::TaskManager& manager);
// GET /image/:id/:type with type original, thumbnail or compressed: the file, or 404. A
// thumbnail not made yet is decoded within `thumbnailBudget`, which every thumbnail shares.
void Image(Context& ctx, task::TaskManager& manager, util::MemoryBudget& thumbnailBudget);

// Appends the JSON view of one image: compressedSize (only while compressed), id, originalSize,
// path, in that order; the two sizes come from one consistent snapshot.
void AppendImageJson(std::string& out, const task::TaskImage& image);
// The same with the details, keys in ascending order: compressedSize (while compressed), error
// (the outcome's text, for kept and failed), format (the result's, while compressed), id,
// originalSize, path, status ("new", "waiting", "working", "compressed", "kept", "failed").
void AppendImageDetailJson(std::string& out, const task::TaskImage& image);

// Answers 200 {"files":[...]} with the images as AppendImageJson writes them (the /include
// answer).
void AnswerFiles(Context& ctx, const std::vector<task::ImagePtr>& images);

}  // namespace vorlin::web

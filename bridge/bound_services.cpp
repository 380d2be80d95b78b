/*
 * Registers each back-end service's operations with the bridge registry, so the page can call them
 * by a service name and an operation name. Each bind function takes one service object and records
 * member-function pointers for it under a single service string. Most bindings go through a local
 * macro that makes the exported name the C++ member name. The two exceptions are spelled out with
 * bindMember: one FileService entry whose exported name differs from its member, and the Window
 * controls.
 */
#include "bridge/bound_services.h"

#include "backend/config_manager.h"
#include "backend/file_service.h"
#include "backend/http_server.h"
#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/job_history_service.h"
#include "backend/library_service.h"
#include "backend/llm_service.h"
#include "backend/title_service.h"
#include "backend/video_generation_service.h"
#include "platform/desktop_shell.h"

namespace pictavo {

// The stringized #Method becomes the name the page calls, so renaming a member here also renames
// the page's call; the macro also needs a variable called `registry` in scope and `Type` to be the
// class that declares `Method`.
#define PICTAVO_BIND(service, object, Type, Method) registry.bindMember(service, #Method, object, &Type::Method)

// All ConfigManager getters and updaters go under the one string held in `s`, so a service-name
// change needs editing only here.
void bindConfigManager(BridgeRegistry& registry, ConfigManager& c) {
  const char* s = "ConfigManager";
  PICTAVO_BIND(s, c, ConfigManager, GetAPIKey);
  PICTAVO_BIND(s, c, ConfigManager, UpdateAPIKey);
  PICTAVO_BIND(s, c, ConfigManager, HasAPIKey);
  PICTAVO_BIND(s, c, ConfigManager, GetDefaultLLMBasePrompt);
  PICTAVO_BIND(s, c, ConfigManager, GetImageGeneratorSettings);
  PICTAVO_BIND(s, c, ConfigManager, GetImageTransformSettings);
  PICTAVO_BIND(s, c, ConfigManager, GetLLMBasePrompt);
  PICTAVO_BIND(s, c, ConfigManager, GetLLMConcurrentReqs);
  PICTAVO_BIND(s, c, ConfigManager, GetLLMProviderConfig);
  PICTAVO_BIND(s, c, ConfigManager, GetLLMProxyURL);
  PICTAVO_BIND(s, c, ConfigManager, GetLanguage);
  PICTAVO_BIND(s, c, ConfigManager, GetOutputDirectory);
  // Both the read and the toggle of the embed-generation-details setting are exported, so the page
  // can show and change it.
  PICTAVO_BIND(s, c, ConfigManager, GetEmbedGenerationDetails);
  PICTAVO_BIND(s, c, ConfigManager, UpdateEmbedGenerationDetails);
  PICTAVO_BIND(s, c, ConfigManager, GetPromptFactorySettings);
  PICTAVO_BIND(s, c, ConfigManager, GetRetrySettings);
  PICTAVO_BIND(s, c, ConfigManager, GetSelectedLLMProvider);
  PICTAVO_BIND(s, c, ConfigManager, GetTheme);
  PICTAVO_BIND(s, c, ConfigManager, GetUISettings);
  PICTAVO_BIND(s, c, ConfigManager, GetVideoGeneratorSettings);
  PICTAVO_BIND(s, c, ConfigManager, GetWindowSettings);
  PICTAVO_BIND(s, c, ConfigManager, HasLLMProviderKey);
  // Exported under this service too; FileService and LLMService also export settings-related
  // operations under their own service names, so the same member name can appear under more than
  // one service.
  PICTAVO_BIND(s, c, ConfigManager, SetOutputDirectory);
  PICTAVO_BIND(s, c, ConfigManager, UpdateImageGeneratorSettings);
  PICTAVO_BIND(s, c, ConfigManager, UpdateImageTransformSettings);
  PICTAVO_BIND(s, c, ConfigManager, UpdateLLMBasePrompt);
  PICTAVO_BIND(s, c, ConfigManager, UpdateLLMConcurrentReqs);
  PICTAVO_BIND(s, c, ConfigManager, UpdateLLMProviderConfig);
  PICTAVO_BIND(s, c, ConfigManager, UpdateLLMProxyURL);
  PICTAVO_BIND(s, c, ConfigManager, UpdateLanguage);
  PICTAVO_BIND(s, c, ConfigManager, UpdatePromptFactorySettings);
  PICTAVO_BIND(s, c, ConfigManager, UpdateRetrySettings);
  PICTAVO_BIND(s, c, ConfigManager, UpdateSelectedLLMProvider);
  PICTAVO_BIND(s, c, ConfigManager, UpdateTheme);
  PICTAVO_BIND(s, c, ConfigManager, UpdateUISettings);
  PICTAVO_BIND(s, c, ConfigManager, UpdateVideoGeneratorSettings);
  PICTAVO_BIND(s, c, ConfigManager, UpdateWindowSettings);
}

// Most operations are bound through the macro; GetMediaWithDynamicURLs is the exception, bound by
// hand below.
void bindFileService(BridgeRegistry& registry, FileService& f) {
  const char* s = "FileService";
  PICTAVO_BIND(s, f, FileService, GetOutputDirectory);
  PICTAVO_BIND(s, f, FileService, GetMedia);
  // The same answer, written as text straight from the folder: large libraries list fast.
  registry.bindMember(s, "GetMediaWithDynamicURLs", f, &FileService::GetMediaWithDynamicURLsJSON);
  // Deletion, the deletion mode and restoring are exported separately, so the page can query the
  // mode before it deletes and can undo with RestoreImages.
  PICTAVO_BIND(s, f, FileService, DeleteImage);
  PICTAVO_BIND(s, f, FileService, DeleteImages);
  PICTAVO_BIND(s, f, FileService, RemoveGenerationDetails);
  PICTAVO_BIND(s, f, FileService, GetDeletionMode);
  PICTAVO_BIND(s, f, FileService, RestoreImages);
  PICTAVO_BIND(s, f, FileService, GetImagePathFromId);
  PICTAVO_BIND(s, f, FileService, OpenImageInDefaultViewer);
  PICTAVO_BIND(s, f, FileService, OpenDirectoryInFileExplorer);
  // The picker operations and the data-URI helpers are exported here alongside the file reads.
  PICTAVO_BIND(s, f, FileService, OpenDirectoryPicker);
  PICTAVO_BIND(s, f, FileService, UserSelectOutputDir);
  PICTAVO_BIND(s, f, FileService, OpenTextFilePicker);
  PICTAVO_BIND(s, f, FileService, OpenImageFilePicker);
  PICTAVO_BIND(s, f, FileService, OpenMultipleImageFilePicker);
  PICTAVO_BIND(s, f, FileService, ReadFileContent);
  PICTAVO_BIND(s, f, FileService, GetFileWithDataURI);
  PICTAVO_BIND(s, f, FileService, SaveDataURIToTempFile);
}

// Only two operations, so the service name is written out twice instead of being held in a local.
void bindTitleService(BridgeRegistry& registry, TitleService& t) {
  PICTAVO_BIND("TitleService", t, TitleService, ParseVersion);
  PICTAVO_BIND("TitleService", t, TitleService, GetVersion);
}

// Many of these mirror ConfigManager's LLM settings under the "LLMService" name; the page picks
// the service by that name, so both sets stay reachable.
void bindLLMService(BridgeRegistry& registry, LLMService& l) {
  const char* s = "LLMService";
  PICTAVO_BIND(s, l, LLMService, GetAvailableProviders);
  PICTAVO_BIND(s, l, LLMService, GetCurrentProvider);
  PICTAVO_BIND(s, l, LLMService, UpdateSelectedProvider);
  PICTAVO_BIND(s, l, LLMService, GetProviderConfig);
  PICTAVO_BIND(s, l, LLMService, UpdateProviderConfig);
  PICTAVO_BIND(s, l, LLMService, GetProxyURL);
  PICTAVO_BIND(s, l, LLMService, UpdateProxyURL);
  PICTAVO_BIND(s, l, LLMService, GetBasePrompt);
  PICTAVO_BIND(s, l, LLMService, UpdateBasePrompt);
  PICTAVO_BIND(s, l, LLMService, GetConcurrentReqs);
  PICTAVO_BIND(s, l, LLMService, UpdateConcurrentReqs);
  // Generation, cancellation and the job queries are exported together, so the page can start a
  // run, stop it and poll its state through this one service name.
  PICTAVO_BIND(s, l, LLMService, ProcessPromptGenerationTasks);
  PICTAVO_BIND(s, l, LLMService, CancelGeneration);
  PICTAVO_BIND(s, l, LLMService, ProcessTextInput);
  PICTAVO_BIND(s, l, LLMService, StartPromptGeneration);
  PICTAVO_BIND(s, l, LLMService, HasProviderKey);
  PICTAVO_BIND(s, l, LLMService, HasCurrentProviderKey);
  PICTAVO_BIND(s, l, LLMService, GetCurrentJob);
  PICTAVO_BIND(s, l, LLMService, IsProcessing);
}

// The same trio of start, cancel and current-job operations is bound for each generation service;
// only the service string tells them apart.
void bindImageGenerationService(BridgeRegistry& registry, ImageGenerationService& i) {
  const char* s = "ImageGenerationService";
  PICTAVO_BIND(s, i, ImageGenerationService, ProcessImageGenerationTasks);
  PICTAVO_BIND(s, i, ImageGenerationService, CancelImageGeneration);
  PICTAVO_BIND(s, i, ImageGenerationService, GetCurrentJob);
}

void bindImageTransformService(BridgeRegistry& registry, ImageTransformService& t) {
  const char* s = "ImageTransformService";
  PICTAVO_BIND(s, t, ImageTransformService, ProcessImageTasks);
  PICTAVO_BIND(s, t, ImageTransformService, CancelImageProcessing);
  PICTAVO_BIND(s, t, ImageTransformService, GetCurrentJob);
  PICTAVO_BIND(s, t, ImageTransformService, GetImagePathFromId);
  PICTAVO_BIND(s, t, ImageTransformService, LoadImageFromPath);
  PICTAVO_BIND(s, t, ImageTransformService, LoadImageFromGrid);
}

// Initialize is exported beside the processing calls, so the page itself can trigger it.
void bindVideoGenerationService(BridgeRegistry& registry, VideoGenerationService& v) {
  const char* s = "VideoGenerationService";
  PICTAVO_BIND(s, v, VideoGenerationService, ProcessVideoGenerationTasks);
  PICTAVO_BIND(s, v, VideoGenerationService, Initialize);
  PICTAVO_BIND(s, v, VideoGenerationService, CancelVideoGeneration);
  PICTAVO_BIND(s, v, VideoGenerationService, GetCurrentJob);
}

// Only the port is exported, which lets the page learn which local port the server took.
void bindHTTPService(BridgeRegistry& registry, HTTPService& h) {
  PICTAVO_BIND("HTTPService", h, HTTPService, GetServerPort);
}

// Job history covers listing, reading and deleting stored jobs, plus restarting interrupted or
// failed ones.
void bindJobHistoryService(BridgeRegistry& registry, JobHistoryService& h) {
  const char* s = "JobHistoryService";
  PICTAVO_BIND(s, h, JobHistoryService, ListJobs);
  PICTAVO_BIND(s, h, JobHistoryService, GetJob);
  PICTAVO_BIND(s, h, JobHistoryService, DeleteJob);
  PICTAVO_BIND(s, h, JobHistoryService, GetInterruptedJobs);
  PICTAVO_BIND(s, h, JobHistoryService, ResumeJob);
  PICTAVO_BIND(s, h, JobHistoryService, RetryFailed);
  PICTAVO_BIND(s, h, JobHistoryService, RunAgain);
  PICTAVO_BIND(s, h, JobHistoryService, DiscardJob);
}

// Library queries and marking (rating, flag) share the "LibraryService" name.
void bindLibraryService(BridgeRegistry& registry, LibraryService& l) {
  const char* s = "LibraryService";
  PICTAVO_BIND(s, l, LibraryService, Search);
  PICTAVO_BIND(s, l, LibraryService, GetDetails);
  PICTAVO_BIND(s, l, LibraryService, GetIndexStatus);
  PICTAVO_BIND(s, l, LibraryService, SetRating);
  PICTAVO_BIND(s, l, LibraryService, SetFlag);
  PICTAVO_BIND(s, l, LibraryService, Export);
  PICTAVO_BIND(s, l, LibraryService, GetMarks);
}

// Bound by hand because the exported names are capitalised ("Minimise") while the members are
// lower-case; the macro would export "minimise".
void bindWindow(BridgeRegistry& registry, WindowControls& w) {
  const char* s = "Window";
  registry.bindMember(s, "Minimise", w, &WindowControls::minimise);
  registry.bindMember(s, "ToggleMaximise", w, &WindowControls::toggleMaximise);
  registry.bindMember(s, "IsMaximised", w, &WindowControls::isMaximised);
  registry.bindMember(s, "Close", w, &WindowControls::close);
  registry.bindMember(s, "Platform", w, &WindowControls::platform);
  registry.bindMember(s, "StartDrag", w, &WindowControls::startDrag);
}

#undef PICTAVO_BIND

}  // namespace pictavo

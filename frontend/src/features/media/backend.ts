import { call } from '@/bridge';
import type { DeletionMode, MediaBackend } from './mediaLibrary';
import type { BulkDeletionResult, MediaFile } from './types';

const SERVICE = 'FileService';

/** The media library's calls, over the page's bridge. */
export const bridgeMediaBackend: MediaBackend = {
  listMedia: () => call<MediaFile[] | null>(SERVICE, 'GetMediaWithDynamicURLs'),
  outputDirectory: () => call<string>(SERVICE, 'GetOutputDirectory'),
  deleteOne: async (id) => {
    await call<void>(SERVICE, 'DeleteImage', id);
  },
  deleteMany: (ids) => call<BulkDeletionResult>(SERVICE, 'DeleteImages', ids),
  deletionMode: () => call<DeletionMode>(SERVICE, 'GetDeletionMode'),
  restoreMany: (ids) => call<BulkDeletionResult>(SERVICE, 'RestoreImages', ids),
};

/** The grid's other calls: folder actions and opening files in the system's applications. */
export interface FolderActions {
  selectOutputDirectory(): Promise<void>;
  openDirectory(directory: string): Promise<void>;
  openFile(path: string): Promise<void>;
}

export const bridgeFolderActions: FolderActions = {
  selectOutputDirectory: async () => {
    await call<void>(SERVICE, 'UserSelectOutputDir');
  },
  openDirectory: async (directory) => {
    await call<void>(SERVICE, 'OpenDirectoryInFileExplorer', directory);
  },
  openFile: async (path) => {
    await call<void>(SERVICE, 'OpenImageInDefaultViewer', path);
  },
};

import { call } from '@/bridge';
import { loadImage } from './domLoaders';
import { preloadFirstScreen } from './firstScreen';
import type { LibraryQuery, SearchAnswer } from './librarySearch';
import type { DeletionMode, MediaBackend } from './mediaLibrary';
import type { BulkDeletionResult, FileDetails, IndexStatus, MediaFile } from './types';

const SERVICE = 'FileService';

let earlyFirstPage: { limit: number; answer: Promise<SearchAnswer> } | null = null;

/**
 * Asks the library index for its newest files as the page starts, while the application renders,
 * and fetches the first screen's thumbnails as soon as they are named: the grid's first screen then
 * waits for neither.
 */
export function prefetchFirstPage(limit: number): void {
  earlyFirstPage = { limit, answer: call<SearchAnswer>('LibraryService', 'Search', { limit }) };
  earlyFirstPage.answer.then(
    (answer) => preloadFirstScreen(answer?.items ?? [], (url) => loadImage(url)),
    () => undefined,  // the grid reports nothing of it either
  );
}

/** The media library's calls, over the page's bridge. */
export const bridgeMediaBackend: MediaBackend = {
  listMedia: () => call<MediaFile[] | null>(SERVICE, 'GetMediaWithDynamicURLs'),
  firstPage: async (limit) => {
    const early = earlyFirstPage?.limit === limit ? earlyFirstPage.answer : null;
    earlyFirstPage = null;
    return (await (early ?? call<SearchAnswer>('LibraryService', 'Search', { limit }))).items;
  },
  newestPage: (offset, limit) => {
    const query: LibraryQuery = { sort: 'newest', offset, limit };
    // The grid keeps the file records only: a prompt's text is read when the info panel asks.
    return call<SearchAnswer>('LibraryService', 'Search', query).then((answer) => ({
      items: answer?.items?.map(({ details: _details, ...file }) => file) ?? null,
      total: answer?.total ?? 0,
      next_offset: answer?.next_offset ?? null,
    }));
  },
  outputDirectory: () => call<string>(SERVICE, 'GetOutputDirectory'),
  deleteOne: async (id) => {
    await call<void>(SERVICE, 'DeleteImage', id);
  },
  deleteMany: (ids) => call<BulkDeletionResult>(SERVICE, 'DeleteImages', ids),
  deletionMode: () => call<DeletionMode>(SERVICE, 'GetDeletionMode'),
  restoreMany: (ids) => call<BulkDeletionResult>(SERVICE, 'RestoreImages', ids),
};

/** The library index's calls: search, a file's details, the index's progress, and stripping details. */
export interface LibraryBackend {
  search(query: LibraryQuery): Promise<SearchAnswer>;
  details(id: string): Promise<FileDetails>;
  indexStatus(): Promise<IndexStatus>;
  removeDetails(ids: string[]): Promise<BulkDeletionResult>;
}

export const bridgeLibraryBackend: LibraryBackend = {
  search: (query) => call<SearchAnswer>('LibraryService', 'Search', query),
  details: (id) => call<FileDetails>('LibraryService', 'GetDetails', id),
  indexStatus: () => call<IndexStatus>('LibraryService', 'GetIndexStatus'),
  removeDetails: (ids) => call<BulkDeletionResult>(SERVICE, 'RemoveGenerationDetails', ids),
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

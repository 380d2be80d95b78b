// The viewer, and the marks and keys the grid shares with it.
export { Viewer, type MediaList, type ViewerProps } from './Viewer';
export { keyToMarkAction, latinLetter, NO_MARKS, type FileMarks, type Flag, type MarkAction, type MarksOf, type Rating } from './marks';
export { MarksBar, type MarksBarProps } from './MarksBar';
